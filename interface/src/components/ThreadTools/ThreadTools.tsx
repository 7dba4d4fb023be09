// The thread tools dock: a resizable panel beside the timeline with a vertical tab list, each
// tab under a header with its title, subtitle and the close button. Closed, it stays mounted
// for its closing animation, inert and hidden from assistive technology.
import { useEffect, useRef, useState, useSyncExternalStore, type KeyboardEvent, type PointerEvent as ReactPointerEvent } from "react";
import type { ThreadsModel } from "../../features/chat/threadsModel";
import { followPointer } from "../../ui/pointerDrag";
import { useThreadsState } from "../Sidebar/useModels";
import { CLOSE_DELAY_MS, TABS, dockStore, dockWidthForDrag, dockWidthForKey, shownTab, tabForKey, type DockStore, type TabId } from "./dock";
import { registeredTab, registeredTabs, type DockContext } from "./registry";
import "./checkpointsTab";
import "./gitTab";
import "./usageTab";
import "./reviewTab";
import "./terminalTab";
import "./toolsTab";
import "./worktreesTab";
import "./ThreadTools.css";

export interface ThreadToolsProps {
  threads: ThreadsModel;
  context: DockContext;
  store?: DockStore;
}

const pageZoom = () => (typeof window !== "undefined" && window.visualViewport?.scale) || 1;

export function ThreadTools({ threads, context, store = dockStore }: ThreadToolsProps) {
  const dock = useSyncExternalStore(store.subscribe, store.getState);
  const state = useThreadsState(threads);
  const [liveWidth, setLiveWidth] = useState<number | null>(null);
  // Closed, the dock stays mounted until its closing animation has played.
  const [mounted, setMounted] = useState(dock.open);
  useEffect(() => {
    if (dock.open) {
      setMounted(true);
      return undefined;
    }
    const timer = window.setTimeout(() => setMounted(false), CLOSE_DELAY_MS);
    return () => window.clearTimeout(timer);
  }, [dock.open]);
  const tabList = useRef<HTMLDivElement>(null);
  const available = registeredTabs();
  const order = TABS.map((tab) => tab.id).filter((id) => available.includes(id));
  const active = shownTab(dock.tab, available);
  const width = liveWidth ?? state.paneSizes.dock;
  if (!mounted && !dock.open) return null;

  function drag(event: ReactPointerEvent<HTMLElement>) {
    if (event.button !== 0) return;
    event.preventDefault();
    // The grabbed separator takes the focus, so its keys work next.
    event.currentTarget.focus();
    const start = state.paneSizes.dock;
    let next = start;
    followPointer(event, {
      move: (dx) => {
        next = dockWidthForDrag(start, dx, pageZoom());
        setLiveWidth(next);
      },
      commit: () => {
        threads.setPaneSizes({ dock: next });
        setLiveWidth(null);
      },
      cancel: () => setLiveWidth(null),
    });
  }

  function resizeKey(event: KeyboardEvent) {
    const next = dockWidthForKey(event.key, state.paneSizes.dock);
    if (next === null) return;
    event.preventDefault();
    threads.setPaneSizes({ dock: next });
  }

  function tabKey(event: KeyboardEvent) {
    if (!active) return;
    const next = tabForKey(event.key, active, order);
    if (next === null) return;
    event.preventDefault();
    store.select(next);
    requestAnimationFrame(() => tabList.current?.querySelector<HTMLElement>(`[data-tab="${next}"]`)?.focus());
  }

  const tab = active ? registeredTab(active) : undefined;
  const info = TABS.find((candidate) => candidate.id === active);
  return (
    <aside
      className="thread-tools"
      data-open={dock.open || undefined}
      style={{ width }}
      aria-label="Thread tools"
      inert={!dock.open}
      aria-hidden={!dock.open || undefined}
    >
      <div
        className="thread-tools-resize"
        role="separator"
        aria-orientation="vertical"
        aria-label="Resize Thread tools"
        aria-valuemin={340}
        aria-valuemax={680}
        aria-valuenow={width}
        tabIndex={0}
        onPointerDown={drag}
        onKeyDown={resizeKey}
      />
      <div className="thread-tools-tabs" role="tablist" aria-orientation="vertical" aria-label="Thread tools tabs" ref={tabList} onKeyDown={tabKey}>
        {order.map((id) => {
          const label = TABS.find((candidate) => candidate.id === id)?.label ?? id;
          return (
            <button
              key={id}
              type="button"
              role="tab"
              data-tab={id}
              id={`thread-tools-tab-${id}`}
              aria-selected={id === active}
              aria-controls="thread-tools-panel"
              tabIndex={id === active ? 0 : -1}
              className="thread-tools-tab"
              onClick={() => store.select(id as TabId)}
            >
              {label}
            </button>
          );
        })}
      </div>
      <section className="thread-tools-panel" id="thread-tools-panel" role="tabpanel" aria-labelledby={active ? `thread-tools-tab-${active}` : undefined}>
        <header className="thread-tools-header">
          <span className="thread-tools-icon" data-tab={active ?? undefined} aria-hidden="true" />
          <div className="thread-tools-heading">
            <h2 className="thread-tools-title">{info?.title ?? "Thread tools"}</h2>
            {tab ? <span className="thread-tools-subtitle">{tab.subtitle(context)}</span> : null}
          </div>
          <button type="button" className="icon-button close-icon" aria-label="Close Thread tools" title="Close Thread tools" onClick={() => store.close()} />
        </header>
        <div className="thread-tools-body">{tab ? tab.render({ ...context, open: dock.open, route: dock.route }) : null}</div>
      </section>
    </aside>
  );
}
