// The workspaces: the chat workspace, then the projects (a pinned group first), each with its
// menu and counters. Rows are reordered by dragging within their group.
import { useRef, useState, useSyncExternalStore, type PointerEvent as ReactPointerEvent } from "react";
import { RowMenu } from "../../ui/Menu";
import { useRovingFocus } from "../../ui/roving";
import { dropTarget, projectCounters, type DropTarget, type Project } from "../../features/chat/threadList";
import type { ThreadsModel } from "../../features/chat/threadsModel";
import { useThreadsState, useWorkflowOwners, useWorkingThreadIds } from "./useModels";
import type { ConversationStore } from "../../features/chat/conversationStore";
import { waitingTurns, type QueuedTurn } from "../../features/queue/model";
import { pageNewThreadPrompts } from "../../features/queue/instances";

const DRAG_START_PX = 5;
const EDGE_PX = 24;
const EDGE_STEP_PX = 8;
const LEAVE_PX = 8;
const PINNED_TOGGLE = "pinned-workspaces";

export interface ProjectSectionProps {
  threads: ThreadsModel;
  conversations: ConversationStore;
  notify: (text: string | null) => void;
  /** Opens the settings window on the project's settings. */
  onProjectSettings?: (projectId: string) => void;
}

interface DragState {
  id: string;
  target: DropTarget | null;
}

export function ProjectSection({ threads, conversations, notify, onProjectSettings }: ProjectSectionProps) {
  const state = useThreadsState(threads);
  const working = useWorkingThreadIds(conversations);
  const owners = useWorkflowOwners(conversations);
  // Timed prompts waiting for their time count on their project's row.
  useSyncExternalStore(conversations.subscribe, () => conversations.getState().queueRevision);
  const newThreadPrompts = pageNewThreadPrompts();
  useSyncExternalStore(newThreadPrompts.subscribe, newThreadPrompts.version);
  const scheduledCount = (threadId: string) => waitingTurns((conversations.task(threadId)?.queuedTurns ?? []) as unknown as QueuedTurn[]).filter((item) => item.missedAt === undefined).length;
  const list = useRef<HTMLUListElement>(null);
  const [drag, setDrag] = useState<DragState | null>(null);
  const suppressClick = useRef(false);

  const workflowOwners = new Set(owners.keys());
  const pinned = state.projects.filter((project) => project.pinned);
  const unpinned = state.projects.filter((project) => !project.pinned);
  const chatSelected = state.workspaceMode === "chat";
  // The list is one Tab stop; the arrow keys move through the workspaces.
  const shownProjects = state.pinnedWorkspacesCollapsed ? unpinned : [...pinned, ...unpinned];
  const roving = useRovingFocus(["chat", ...(pinned.length > 0 ? [PINNED_TOGGLE] : []), ...shownProjects.map((project) => project.id)], chatSelected ? "chat" : state.selectedProjectId);

  function startPress(event: ReactPointerEvent, project: Project) {
    if (event.button !== 0) return;
    const startY = event.clientY;
    const startX = event.clientX;
    let dragging = false;
    let target: DropTarget | null = null;
    const rows = () =>
      [...(list.current?.querySelectorAll<HTMLElement>("[data-project-id]") ?? [])].map((row) => {
        const box = row.getBoundingClientRect();
        return { id: row.dataset.projectId!, top: box.top, height: box.height };
      });
    const move = (moved: PointerEvent) => {
      if (!dragging && Math.hypot(moved.clientX - startX, moved.clientY - startY) < DRAG_START_PX) return;
      dragging = true;
      const element = list.current;
      if (!element) return;
      const box = element.getBoundingClientRect();
      if (moved.clientY < box.top + EDGE_PX) element.scrollTop -= EDGE_STEP_PX;
      else if (moved.clientY > box.bottom - EDGE_PX) element.scrollTop += EDGE_STEP_PX;
      const outside = moved.clientY < box.top - LEAVE_PX || moved.clientY > box.bottom + LEAVE_PX || moved.clientX < box.left - LEAVE_PX || moved.clientX > box.right + LEAVE_PX;
      target = outside ? null : dropTarget(threads.getState().projects, rows(), project.id, moved.clientY);
      setDrag({ id: project.id, target });
    };
    const finish = (commit: boolean) => {
      document.removeEventListener("pointermove", move);
      document.removeEventListener("pointerup", up);
      document.removeEventListener("pointercancel", cancel);
      if (dragging) {
        // The click that ends a drag does not select the project.
        suppressClick.current = true;
        if (commit && target) threads.moveProject(project.id, target);
      }
      setDrag(null);
    };
    const up = () => finish(true);
    const cancel = () => finish(false);
    document.addEventListener("pointermove", move);
    document.addEventListener("pointerup", up);
    document.addEventListener("pointercancel", cancel);
  }

  function select(project: Project) {
    if (suppressClick.current) {
      suppressClick.current = false;
      return;
    }
    threads.selectProject(project.id);
  }

  const row = (project: Project) => {
    const selected = !chatSelected && state.selectedProjectId === project.id;
    const counters = projectCounters({
      project,
      known: state.known,
      bindings: state.bindings,
      working,
      workflowOwners,
      scheduledCount,
    });
    // New-thread prompts scheduled from the project's draft count while they wait.
    counters.scheduled += newThreadPrompts.list(project.path).filter((prompt) => prompt.missedAt === undefined).length;
    const marker = drag?.target?.id === project.id ? drag.target.place : undefined;
    return (
      <li
        key={project.id}
        data-project-id={project.id}
        data-drop={marker}
        data-dragging={drag?.id === project.id || undefined}
        className={selected ? "sidebar-row project-row selected" : "sidebar-row project-row"}
        onPointerDown={(event) => startPress(event, project)}
      >
        <button type="button" className="sidebar-row-main" title={project.path} aria-current={selected || undefined} data-roving-key={project.id} tabIndex={roving.tabIndex(project.id)} onClick={() => select(project)}>
          <span className="row-icon folder-icon" aria-hidden="true" />
          <span className="row-title">{project.name}</span>
          {counters.working > 0 ? <span className="count-badge working" title={`${counters.working} working`}>{counters.working}</span> : null}
          {counters.scheduled > 0 ? <span className="count-badge" title={`${counters.scheduled} scheduled`}>{counters.scheduled}</span> : null}
        </button>
        <RowMenu
          label={`Actions for ${project.name}`}
          tabIndex={-1}
          actions={[
            { label: project.pinned ? "Unpin project" : "Pin project", run: () => threads.toggleProjectPin(project.id) },
            ...(onProjectSettings ? [{ label: "Project settings", run: () => onProjectSettings(project.id) }] : []),
            { label: "Open folder", run: () => void threads.openProjectFolder(project.id).catch((error: unknown) => notify(String(error))) },
            { label: "Remove from Tavrin Zedi", danger: true, run: () => notify(threads.removeProject(project.id)) },
          ]}
        />
      </li>
    );
  };

  return (
    <section className="sidebar-projects" aria-label="Workspaces">
      <div className="sidebar-section-head">
        <span className="sidebar-section-title">Workspaces</span>
        <button type="button" className="text-button" onClick={() => void threads.addProject().catch((error: unknown) => notify(String(error)))}>
          <span className="plus-icon" aria-hidden="true" />
          Add project
        </button>
      </div>
      <ul className="sidebar-list" ref={list} data-dragging={drag ? true : undefined} {...roving.listProps}>
        <li className={chatSelected ? "sidebar-row selected" : "sidebar-row"}>
          <button type="button" className="sidebar-row-main" aria-current={chatSelected || undefined} data-roving-key="chat" tabIndex={roving.tabIndex("chat")} onClick={() => threads.selectChat()}>
            <span className="row-icon chat-icon" aria-hidden="true" />
            <span className="row-title">Chats</span>
          </button>
        </li>
        {pinned.length > 0 ? (
          <li className="sidebar-group-head">
            <span>Pinned</span>
            <button type="button" className="link-button" data-roving-key={PINNED_TOGGLE} tabIndex={roving.tabIndex(PINNED_TOGGLE)} onClick={() => threads.setPinnedWorkspacesCollapsed(!state.pinnedWorkspacesCollapsed)}>
              {state.pinnedWorkspacesCollapsed ? "Show pinned workspaces" : "Hide pinned workspaces"}
            </button>
          </li>
        ) : null}
        {state.pinnedWorkspacesCollapsed ? null : pinned.map(row)}
        {pinned.length > 0 && unpinned.length > 0 ? <li className="sidebar-group-head"><span>Projects</span></li> : null}
        {unpinned.map(row)}
        {state.projects.length === 0 ? <li className="sidebar-empty">Add a project folder to work on it with an agent.</li> : null}
      </ul>
    </section>
  );
}
