// The settings window as the application opens it: its code loads on demand, the first time.
import { lazy, Suspense, useMemo } from "react";
import type { ThreadsModel } from "../../features/chat/threadsModel";
import type { AppSettings } from "../../features/settings/model";
import type { PaneId } from "../../features/settings/panes";
import { settingsHost, type HostOptions } from "./host";
import "../../ui/effortSlider.css";
import "./launcher.css";

const SettingsModal = lazy(() => import("./SettingsModal"));

export interface SettingsRequest {
  pane: PaneId;
  initialDraft?: Partial<AppSettings>;
}

export function SettingsWindow({ request, threads, onClose, options }: { request: SettingsRequest; threads: ThreadsModel; onClose(): void; options: HostOptions }) {
  // eslint-disable-next-line react-hooks/exhaustive-deps
  const host = useMemo(() => settingsHost(threads, options), [threads]);
  return (
    <Suspense fallback={null}>
      <SettingsModal pane={request.pane} initialDraft={request.initialDraft} host={host} onClose={onClose} />
    </Suspense>
  );
}
