import { useEffect } from "react";
import { createRoot } from "react-dom/client";
import { startupFailed, startupReady } from "../bridge/commands";
import { installErrorReporters } from "../bridge/errors";
import { ViewErrorBoundary } from "../ui/ErrorBoundary";
import { prefetchChatFolder } from "../features/chat/chatFolder";
import { installCloseGuard } from "../features/guards/closeGuard";
import { hydrateStoredState, installPersistenceHooks } from "../features/persistence/store";
import { installSpellingMenu } from "../features/spelling/menu";
import type { StartupSurface } from "./startup";

type Notifier = (command: string, stage?: string) => void;

/** Sends the outcome through the command channel; the answer and any failure are ignored. */
const notifyNative: Notifier = (command, stage) => {
  const sent = command === "startup_failed" ? startupFailed(stage ?? "render") : startupReady();
  sent.catch(() => undefined);
};

/** Stands in for the surface when "/bootstrap.js" did not run. */
export function fallbackSurface(notifier: Notifier, doc: Document | null = typeof document === "undefined" ? null : document): Pick<StartupSurface, "failed" | "fail" | "ready" | "stage"> {
  let failed = false;
  let sent = false;
  const card = () => doc?.getElementById("startup-status") ?? null;
  return {
    stage: () => undefined,
    failed: () => failed,
    fail(stage?: string) {
      failed = true;
      const element = card();
      if (element) element.hidden = false;
      if (sent) return;
      sent = true;
      notifier("startup_failed", stage ?? "render");
    },
    ready() {
      if (failed) return;
      const element = card();
      if (element) element.hidden = true;
      if (sent) return;
      sent = true;
      notifier("startup_ready");
    },
  };
}

export function platformName(platform: string): "windows" | "mac" | "other" {
  if (/^win/i.test(platform)) return "windows";
  if (/^(mac|iphone|ipad|ipod)/i.test(platform)) return "mac";
  return "other";
}

/** Installs the page-wide handlers, hydrates saved state, then imports and mounts the application. */
export async function startApplication(): Promise<void> {
  const real = window.__TAVRIN_STARTUP__;
  const surface = real ?? fallbackSurface(notifyNative);
  real?.registerNotifier(notifyNative);
  if (surface.failed()) return;

  installSpellingMenu();
  installErrorReporters();
  installPersistenceHooks();
  // Before hydration, so a close requested while the page starts is served as soon as possible.
  installCloseGuard();
  document.documentElement.setAttribute("data-platform", platformName(navigator.platform ?? ""));

  // Asked beside the saved state's read, so the first render shows the chat's composer.
  prefetchChatFolder();
  surface.stage("hydration");
  try {
    await hydrateStoredState();
  } catch (error) {
    surface.fail("hydration");
    throw error;
  }
  if (surface.failed()) return;

  surface.stage("app-import");
  const { App } = await import("./App");
  if (surface.failed()) return;

  surface.stage("mount");
  const element = document.getElementById("root");
  if (!element) throw new Error("Missing application root");

  function ReadyMarker() {
    useEffect(() => {
      queueMicrotask(() => surface.ready());
    }, []);
    return null;
  }

  createRoot(element).render(
    <>
      <ViewErrorBoundary label="application" onError={() => surface.fail("render")}>
        <App />
      </ViewErrorBoundary>
      <ReadyMarker />
    </>,
  );
}
