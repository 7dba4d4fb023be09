// The sidebar: the brand, the workspaces above and the selected workspace's threads below,
// split by a handle that is dragged or moved with Up, Down, Home and End, and a handle on its
// edge that sets its width. Sizes are stored when a drag is released.
import { useRef, useState, type KeyboardEvent, type PointerEvent as ReactPointerEvent } from "react";
import { followPointer } from "../../ui/pointerDrag";
import type { ChatModels } from "../../features/chat/instances";
import { clampPaneSizes, clampSplitRatio, splitRatioForKey } from "../../features/chat/threadList";
import { ProjectSection } from "./ProjectSection";
import { ThreadSection, type FirstPromptFeed } from "./ThreadSection";
import { useThreadsState } from "./useModels";

export interface SidebarProps {
  models: ChatModels;
  notify: (text: string | null) => void;
  /** Opens the settings window. */
  onOpenSettings?: () => void;
  /** Opens the settings window on a project's settings. */
  onProjectSettings?: (projectId: string) => void;
  firstPrompts?: FirstPromptFeed;
}

export function Sidebar({ models, notify, onOpenSettings, onProjectSettings, firstPrompts }: SidebarProps) {
  const { threads } = models;
  const state = useThreadsState(threads);
  const body = useRef<HTMLDivElement>(null);
  // While a handle is dragged the view follows the pointer; the model stores the release.
  const [liveWidth, setLiveWidth] = useState<number | null>(null);
  const [liveRatio, setLiveRatio] = useState<number | null>(null);
  const width = liveWidth ?? state.paneSizes.sidebar;
  const height = () => body.current?.getBoundingClientRect().height || undefined;
  const ratio = clampSplitRatio(liveRatio ?? state.sidebarSplitRatio, height());

  function dragWidth(event: ReactPointerEvent) {
    if (event.button !== 0) return;
    event.preventDefault();
    const start = state.paneSizes.sidebar;
    let next = start;
    followPointer(event, {
      move: (dx) => {
        next = clampPaneSizes({ sidebar: start + dx }).sidebar;
        setLiveWidth(next);
      },
      commit: () => {
        threads.setPaneSizes({ sidebar: next });
        setLiveWidth(null);
      },
      cancel: () => setLiveWidth(null),
    });
  }

  function dragSplit(event: ReactPointerEvent) {
    if (event.button !== 0) return;
    event.preventDefault();
    const total = height();
    if (!total) return;
    const start = ratio;
    let next = start;
    followPointer(event, {
      move: (_dx, dy) => {
        next = clampSplitRatio(start + dy / total, total);
        setLiveRatio(next);
      },
      commit: () => {
        threads.setSidebarSplitRatio(next, total);
        setLiveRatio(null);
      },
      cancel: () => setLiveRatio(null),
    });
  }

  function splitKey(event: KeyboardEvent) {
    const next = splitRatioForKey(event.key, ratio, height());
    if (next === null) return;
    event.preventDefault();
    threads.setSidebarSplitRatio(next, height());
  }

  return (
    <>
      <aside className="sidebar" style={{ width }} aria-label="Sidebar">
        <header className="sidebar-brand">
          <img src="/tavrin-zedi-glyph.svg" alt="" className="brand-glyph" />
          <span className="brand-name">Tavrin Zedi</span>
          {onOpenSettings ? <button type="button" className="icon-button settings-icon sidebar-settings" aria-label="Settings" title="Settings" onClick={onOpenSettings} /> : null}
        </header>
        <div className="sidebar-body" ref={body}>
          <div className="sidebar-pane" style={{ flexBasis: `${ratio * 100}%` }}>
            <ProjectSection threads={threads} conversations={models.conversations} notify={notify} onProjectSettings={onProjectSettings} />
          </div>
          <div
            className="split-handle"
            role="separator"
            aria-orientation="horizontal"
            aria-label="Resize workspaces and threads"
            aria-valuenow={Math.round(ratio * 100)}
            tabIndex={0}
            onPointerDown={dragSplit}
            onKeyDown={splitKey}
          />
          <div className="sidebar-pane grow">
            <ThreadSection models={models} notify={notify} firstPrompts={firstPrompts} />
          </div>
        </div>
      </aside>
      <div
        className="sidebar-resizer"
        role="separator"
        aria-orientation="vertical"
        aria-label="Resize sidebar"
        aria-valuemin={230}
        aria-valuemax={420}
        aria-valuenow={width}
        onPointerDown={dragWidth}
      />
    </>
  );
}
