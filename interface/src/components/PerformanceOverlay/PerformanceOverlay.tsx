// The live performance figures in a corner of the window, shown while the Runtime pane's switch
// is on; its code loads on demand.
import { useEffect, useRef, useState } from "react";
import { providerEventsReceived } from "../../bridge/subscriptions";
import { pagePerformance, scriptHeap } from "../../features/performance/instance";
import { OVERLAY_TICK_MS, overlayFigures, setOverlayShown, type OverlayFigure } from "../../features/performance/overlay";
import "./PerformanceOverlay.css";

export default function PerformanceOverlay() {
  const [figures, setFigures] = useState<OverlayFigure[]>([]);
  const frames = useRef<number[]>([]);

  useEffect(() => {
    let handle = 0;
    const onFrame = (time: number) => {
      const list = frames.current;
      list.push(time);
      while (list.length > 0 && list[0] < time - 5000) list.shift();
      handle = requestAnimationFrame(onFrame);
    };
    handle = requestAnimationFrame(onFrame);
    let events = providerEventsReceived();
    let last = performance.now();
    const tick = () => {
      const now = performance.now();
      const received = providerEventsReceived();
      const recorder = pagePerformance();
      setFigures(
        overlayFigures({
          now,
          hidden: document.visibilityState === "hidden",
          frames: frames.current.filter((time) => time > now - 5000),
          longTasks: recorder.longTasksSupported ? recorder.longTasksSince(now - 5000) : null,
          events: received - events,
          elapsedMs: now - last,
          heapUsedBytes: scriptHeap().usedBytes,
          domNodes: document.getElementsByTagName("*").length,
        }),
      );
      events = received;
      last = now;
    };
    tick();
    const timer = setInterval(tick, OVERLAY_TICK_MS);
    return () => {
      cancelAnimationFrame(handle);
      clearInterval(timer);
    };
  }, []);

  return (
    <aside className="performance-overlay" aria-label="Performance overlay">
      <dl>
        {figures.map((figure) => (
          <div key={figure.label} className={`performance-figure tone-${figure.tone}`} data-figure={figure.label}>
            <dt>{figure.label}</dt>
            <dd>{figure.value}</dd>
          </div>
        ))}
      </dl>
      <button type="button" className="icon-button close-icon" aria-label="Hide performance overlay" title="Hide (Settings → Runtime)" onClick={() => setOverlayShown(false)} />
    </aside>
  );
}
