// Dictation into this composer's draft: the microphone button, the panel above the box while
// a dictation runs, and what it said when it ended.
import { useEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";
import { watchCloseRequests } from "../../features/guards/closeGuard";
import { transcriptionChoice, type TranscriptionSettings } from "../../features/settings/model";
import { browserAudio } from "../../features/voice/recorder";
import { DictationController, providerLabel, voiceStore, type VoiceView } from "../../features/voice/dictation";
import { barHeight, METER_BARS } from "../../features/voice/meter";
import { openVoiceSettings, voiceCommands, voiceSupported } from "../../features/voice/instances";

interface DraftAccess {
  get(key: string): string;
  set(key: string, text: string): void;
}

/** One dictation controller per composer, writing into its thread's draft. */
export function useDictation(threadKey: string, drafts: DraftAccess, settings: TranscriptionSettings): DictationController {
  const settingsRef = useRef(settings);
  settingsRef.current = settings;
  const controller = useMemo(() => {
    // The live preview sits after the draft as it was when the dictation began.
    let base = "";
    let shown: string | null = null;
    const join = (before: string, text: string) => (before.trim() === "" ? text : `${before.replace(/\s+$/, "")} ${text}`);
    return new DictationController(threadKey, () => transcriptionChoice(settingsRef.current), {
      onTranscript: (key, text) => drafts.set(key, join(drafts.get(key), text)),
      onPreview: (key, _id, text) => {
        const current = drafts.get(key);
        if (shown === null) base = current;
        else if (current !== shown) return false;
        shown = join(base, text);
        drafts.set(key, shown);
        return true;
      },
      onPreviewEnd: (key, _id, keep) => {
        if (!keep && shown !== null && drafts.get(key) === shown) drafts.set(key, base);
        shown = null;
      },
      openSettings: openVoiceSettings,
    }, {
      commands: voiceCommands, audio: browserAudio, now: () => Date.now(), platform: "linux",
      newId: () => (typeof crypto !== "undefined" && "randomUUID" in crypto ? crypto.randomUUID() : String(Math.random())),
      visible: () => typeof document === "undefined" || document.visibilityState !== "hidden",
      supported: voiceSupported,
    });
  }, [threadKey, drafts]);

  // Changing the provider or model, or leaving the thread, ends the dictation.
  const choice = transcriptionChoice(settings);
  useEffect(() => {
    const view = controller.view();
    if (view && (view.provider !== choice.provider || view.model !== choice.model.trim())) controller.cancel("Voice input canceled because the transcription settings changed.");
  }, [controller, choice.provider, choice.model]);
  useEffect(() => () => controller.cancel("Voice input canceled because you switched threads."), [controller]);
  useEffect(() => watchCloseRequests(() => controller.cancel("Voice input canceled because the window is closing.")), [controller]);
  useEffect(() => {
    const onVisibility = () => {
      if (document.visibilityState === "hidden") controller.hidden();
    };
    const onPageHide = () => controller.cancel();
    document.addEventListener("visibilitychange", onVisibility);
    window.addEventListener("pagehide", onPageHide);
    return () => {
      document.removeEventListener("visibilitychange", onVisibility);
      window.removeEventListener("pagehide", onPageHide);
    };
  }, [controller]);
  return controller;
}

export function VoiceButton({ controller }: { controller: DictationController }) {
  useSyncExternalStore(controller.subscribe, controller.version);
  const busy = useSyncExternalStore(voiceStore.subscribe, voiceStore.busy);
  return (
    <button type="button" className="composer-icon-button composer-voice" aria-label="Start voice input" title="Voice input: speak, then edit the text in your draft before you send it"
      data-voice-control disabled={busy} onClick={() => void controller.start()}>
      <svg viewBox="0 0 16 16" width="14" height="14" aria-hidden="true" fill="none" stroke="currentColor" strokeWidth="1.5" strokeLinecap="round">
        <rect x="5.5" y="1.5" width="5" height="8" rx="2.5" />
        <path d="M3 7.5a5 5 0 0 0 10 0M8 12.5V15" />
      </svg>
    </button>
  );
}

const clock = (seconds: number) => `${Math.floor(seconds / 60)}:${String(Math.floor(seconds % 60)).padStart(2, "0")}`;

function phaseText(view: VoiceView): [string, string] {
  const provider = providerLabel(view.provider);
  const live = view.mode === "live";
  switch (view.phase) {
    case "preparing":
      return ["Getting ready", `Checking your ${provider} key and microphone`];
    case "recording":
      return live ? ["Listening", `Audio streams to ${provider} as words appear`] : ["Recording", "Text appears in your message when you finish"];
    case "finishing":
      return ["Finishing", live ? "Adding your last words" : "Wrapping up the recording"];
    case "transcribing":
      return live ? ["Finishing", `Waiting for your final words from ${provider}`] : ["Transcribing", `${provider} is turning your recording into text`];
  }
}

const reducedMotion = () => typeof window !== "undefined" && window.matchMedia?.("(prefers-reduced-motion: reduce)").matches === true;
const FLAT = new Array<number>(METER_BARS).fill(0);

/** The level meter: bars scrolling left as the microphone hears; flat with reduced motion. */
function VoiceMeter({ controller }: { controller: DictationController }) {
  useSyncExternalStore(controller.subscribeMeter, controller.meterVersion);
  const [reduced] = useState(reducedMotion);
  const bars = reduced ? FLAT : controller.bars();
  return (
    <div className="voice-meter" style={{ ["--voice-level" as string]: Math.round(controller.level() * 100) / 100 }} aria-hidden="true">
      {bars.map((value, index) => (
        <span key={index} className="voice-meter-bar" style={{ height: `${Math.round(barHeight(value) * 1000) / 10}%` }} />
      ))}
    </div>
  );
}

/** What screen readers hear: the phase title, a moment after it changes. */
function useAnnouncement(title: string | null): string {
  const [announced, setAnnounced] = useState("");
  useEffect(() => {
    const timer = setTimeout(() => setAnnounced(title ?? ""), ANNOUNCE_DELAY_MS);
    return () => clearTimeout(timer);
  }, [title]);
  return announced;
}
const ANNOUNCE_DELAY_MS = 60;

export function VoicePanel({ controller, onClosed }: { controller: DictationController; onClosed(): void }) {
  useSyncExternalStore(controller.subscribe, controller.version);
  const view = controller.view();
  const message = controller.message();
  const dialog = controller.dialog();
  const [now, setNow] = useState(Date.now());
  const primary = useRef<HTMLButtonElement | null>(null);
  const announced = useAnnouncement(view ? phaseText(view)[0] : null);
  useEffect(() => {
    if (!view || view.phase !== "recording") return;
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, [view?.phase]); // eslint-disable-line react-hooks/exhaustive-deps

  // While a dictation runs the rest of the window is locked: Escape cancels, other keys and
  // clicks outside the panel are swallowed.
  useEffect(() => {
    if (!view) return;
    const onKey = (event: KeyboardEvent) => {
      const target = event.target as HTMLElement | null;
      if (event.key === "Escape") {
        event.preventDefault();
        event.stopPropagation();
        if (!event.repeat && controller.view()?.phase !== "transcribing") controller.cancel();
        return;
      }
      const onControl = target?.closest?.("[data-voice-control]") !== null && target?.closest?.("[data-voice-control]") !== undefined;
      const closing = (event.ctrlKey || event.metaKey) && (event.key === "w" || event.key === "q");
      if (closing || (event.altKey && event.key === "F4")) return;
      if (event.key === "Tab" || (onControl && (event.key === "Enter" || event.key === " "))) return;
      event.preventDefault();
      event.stopPropagation();
    };
    const onPointer = (event: Event) => {
      const target = event.target as HTMLElement | null;
      if (target?.closest?.("[data-voice-control]")) return;
      event.preventDefault();
      event.stopPropagation();
    };
    const kinds = ["pointerdown", "click", "contextmenu", "paste", "cut", "drop"];
    window.addEventListener("keydown", onKey, true);
    for (const kind of kinds) window.addEventListener(kind, onPointer, true);
    return () => {
      window.removeEventListener("keydown", onKey, true);
      for (const kind of kinds) window.removeEventListener(kind, onPointer, true);
    };
  }, [controller, view !== null]); // eslint-disable-line react-hooks/exhaustive-deps

  useEffect(() => {
    if (view) primary.current?.focus();
  }, [view?.phase]); // eslint-disable-line react-hooks/exhaustive-deps

  if (dialog) {
    const missing = dialog.kind === "missing-key";
    return (
      <div className="voice-panel" role="dialog" aria-label={missing ? "No transcription API key" : "Choose a transcription model"} data-voice-control>
        <p className="voice-title">{missing ? "No transcription API key" : "Choose a transcription model"}</p>
        <p className="voice-hint">
          {missing
            ? `No API key is set for transcription. Voice input uses its own ${dialog.provider} API key, separate from your chat accounts and subscriptions.`
            : `Pick which ${dialog.provider} model turns your recordings into text.`}
        </p>
        <div className="voice-actions">
          <button type="button" className="settings-button primary" onClick={() => controller.closeDialog(true)}>Open transcription settings</button>
          <button type="button" className="settings-button" onClick={() => controller.closeDialog(false)}>Not now</button>
        </div>
      </div>
    );
  }
  if (!view && message) {
    return (
      <div className="voice-panel" data-tone={message.tone} role={message.tone === "error" ? "alert" : "status"}>
        <p className="voice-message">{message.text}</p>
        <div className="voice-actions">
          {message.settings ? <button type="button" className="settings-button" onClick={() => { controller.dismiss(); openVoiceSettings(); }}>Voice input settings</button> : null}
          <button type="button" className="settings-button" onClick={() => { controller.dismiss(); onClosed(); }}>Dismiss</button>
        </div>
      </div>
    );
  }
  if (!view) return null;
  const [title, hint] = phaseText(view);
  const seconds = view.startedAt === null ? 0 : Math.max(0, (now - view.startedAt) / 1000);
  const live = view.mode === "live";
  const cancelTitle = live
    ? "Stop and remove the text from this dictation. Your earlier draft stays as it was. Audio already sent can't be recalled."
    : view.phase === "transcribing" ? "Stop transcribing and discard this recording. Your draft stays as it was." : "Discard this recording. Your draft stays as it was.";
  return (
    <div className="voice-panel" data-voice-control data-phase={view.phase} role="group" aria-label="Voice input">
      <div className="voice-heading">
        <p className="voice-title">{title}</p>
        {live ? <span className="voice-badge" title="This model writes as you speak">Live</span> : null}
        {view.phase === "recording" ? <span className="voice-clock">{clock(seconds)}</span> : null}
      </div>
      <p className="voice-hint">{seconds >= 540 ? "Stops automatically at 10:00" : hint}</p>
      <VoiceMeter controller={controller} />
      <p className="voice-announcement" role="status" aria-live="polite">{announced}</p>
      <div className="voice-actions">
        {view.phase === "recording" ? (
          <button ref={primary} type="button" className="settings-button primary" data-voice-control
            title={live ? "Done: stop the microphone and keep the text to edit" : `Done: stop recording and transcribe it with ${providerLabel(view.provider)}`}
            onClick={() => void controller.stop()}>
            Done
          </button>
        ) : null}
        <button ref={view.phase === "recording" ? undefined : primary} type="button" className="settings-button" data-voice-control title={cancelTitle} onClick={() => controller.cancel()}>
          Cancel
        </button>
      </div>
    </div>
  );
}
