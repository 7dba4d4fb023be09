import { useEffect } from "react";
import { createRoot } from "react-dom/client";
import { invoke } from "./bridge";

function ReadyMarker() {
  useEffect(() => {
    queueMicrotask(() => window.__TAVRIN_STARTUP__?.ready());
  }, []);
  return null;
}

/** Loads the application shell and mounts it, reporting each stage to the surface. */
export async function startApplication(): Promise<void> {
  const surface = window.__TAVRIN_STARTUP__;
  surface?.registerNotifier((command, stage) => {
    invoke(command, stage === undefined ? {} : { stage }).catch(() => undefined);
  });
  if (surface?.failed()) return;
  surface?.stage("app-import");
  const { App } = await import("./App");
  if (surface?.failed()) return;
  surface?.stage("mount");
  const element = document.getElementById("root");
  if (!element) throw new Error("Missing application root");
  createRoot(element).render(
    <>
      <App />
      <ReadyMarker />
    </>,
  );
}
