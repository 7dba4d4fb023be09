// The message box under the timeline: one draft per thread, "@" mentions, attachments by
// dialog, drop or paste, and the thread's model, reasoning effort and permission controls.
import { useCallback, useEffect, useLayoutEffect, useRef, useState, useSyncExternalStore, type ClipboardEvent, type CSSProperties, type KeyboardEvent, type ReactNode } from "react";
import { listenCurrentWindow, openDialog } from "../../bridge";
import { SkillDependencyAnnouncer, SkillDependencyNotice, useSkillPreview } from "../SkillDependencies";
import { skillsStore } from "../../features/skills/store";
import { SchedulePicker } from "../Queue/SchedulePicker";
import { chatModels, type ChatModels } from "../../features/chat/instances";
import { isWorking, type Attachment } from "../../features/chat/types";
import type { ReasoningEffort } from "../../features/settings/model";
import { getAppSettings, subscribeAppSettings } from "../../features/settings/store";
import { openRouterChoice, type OpenRouterModel } from "../../features/providers/catalogues";
import { providerAccounts } from "../../features/providers/instances";
import { BUILT_IN_CHOICES, type ModelChoice } from "../../features/providers/modelChoices";
import { effortLevelOf, modelEfforts, nearestEffort, type EffortCatalogues } from "../../features/providers/modelEfforts";
import { openLink } from "../Markdown";
import { ProviderMark } from "../ProviderMark/ProviderMark";
import { attachmentStore as pageAttachments, type AttachmentStore } from "./attachments";
import { registerComposer } from "./handles";
import { ModelPicker } from "./ModelPicker";
import { useDictation, VoiceButton, VoicePanel } from "./VoiceInput";
import { FILE_LIMIT, insertMention, matchRecipes, matchSkills, RESULT_LIMIT, typedMention, typedRecipe, type MentionResult, type Skill, type TypedMention } from "./mentions";
import { useBookList, useWorkflowsHost } from "../Workflows/host";
import { RunDialog } from "../Workflows/WorkflowsPane";
import "../../ui/effortSlider.css";
import "./Composer.css";
import { useDialog } from "../../ui/dialogs";
import { composerInput, pagePerformance } from "../../features/performance/instance";

export const FILE_SEARCH_DELAY_MS = 150;

export const EFFORTS: ReadonlyArray<{ id: ReasoningEffort; label: string; short: string }> = [
  { id: "low", label: "Light", short: "Light" },
  { id: "medium", label: "Medium", short: "Medium" },
  { id: "high", label: "High", short: "High" },
  { id: "xhigh", label: "Extra high", short: "Extra" },
  { id: "max", label: "Maximum", short: "Max" },
];

export const PERMISSIONS = [
  { id: "read-only", label: "Read only" },
  { id: "ask", label: "Ask to act" },
  { id: "full", label: "Full access" },
] as const;
type Permission = (typeof PERMISSIONS)[number]["id"];

// The built-in model lists, the same the model pickers offer.
const BUILT_IN_MODELS: Record<string, readonly ModelChoice[] | undefined> = BUILT_IN_CHOICES;

const PROVIDER_NAMES: Record<string, string> = { openai: "OpenAI", claude: "Claude", cursor: "Cursor", openrouter: "OpenRouter", lmstudio: "LM Studio" };

/** The provider a thread record names, as the composer names it ("lmstudio_brenvolt" is LM Studio's entry in the runtime). */
const threadProviderName = (modelProvider: string) => (modelProvider.toLowerCase() === "lmstudio_brenvolt" ? "lmstudio" : modelProvider);

/**
 * The models a composer offers for a provider: the built-in ones, for LM Studio the models its
 * server listed (the model a new LM Studio conversation takes unless another is chosen), for
 * OpenRouter its catalogue as the page holds it, for Cursor "Auto" then the models the agent
 * listed for the signed-in account.
 */
export function composerModelChoices(
  provider: string,
  lmStudioModels: ReadonlyArray<{ id: string; name: string; publisher: string }>,
  openRouterModels: readonly OpenRouterModel[] = [],
  cursorModels: readonly unknown[] = [],
): Array<{ id: string; label: string; detail: string }> {
  if (provider === "lmstudio") return lmStudioModels.map((model) => ({ id: model.id, label: model.name, detail: `${model.id} · ${model.publisher}` }));
  if (provider === "openrouter") return openRouterModels.map(openRouterChoice);
  if (provider === "cursor") {
    // The agent's ids and names are its text: keyed by id, the first of an id kept.
    const choices = new Map<string, { id: string; label: string; detail: string }>();
    for (const model of BUILT_IN_CHOICES.cursor) choices.set(model.id, model);
    for (const entry of cursorModels) {
      if (typeof entry !== "object" || entry === null) continue;
      const { id, name } = entry as { id?: unknown; name?: unknown };
      if (typeof id !== "string" || id === "" || choices.has(id)) continue;
      const label = typeof name === "string" && name !== "" ? name : id;
      choices.set(id, { id, label, detail: id });
    }
    return [...choices.values()];
  }
  return [...(BUILT_IN_MODELS[provider] ?? [])];
}

/** Opening an OpenRouter picker loads the catalogue once when the page has none yet. */
function loadOpenRouterCatalogue(): void {
  const { catalogues } = providerAccounts();
  const { models, loading } = catalogues.getState().openrouter;
  if (models === null && !loading) void catalogues.loadOpenRouter();
}

/** The Cursor catalogue the page holds for the account signed in now; none for another account. */
function cursorCatalogueModels(): readonly unknown[] {
  const state = providerAccounts().connections.getState();
  const catalogue = state.cursorCatalogue;
  return catalogue !== null && catalogue.accountKey !== "" && catalogue.accountKey === state.accountKeys.cursor ? catalogue.models : NO_MODELS;
}
const NO_MODELS: readonly unknown[] = [];

/** Permission choices made in a composer, per thread, for this page's life. */
const permissionChoices = new Map<string, Permission>();

const permissionListeners = new Set<() => void>();

/** The permission chosen in the composer of a thread key, if one was chosen. */
export const composerPermission = (key: string): Permission | undefined => permissionChoices.get(key);

/**
 * A thread started from a new conversation's composer keeps the permission its first message
 * went with, when that was chosen there (not the app's default): its own composer then shows
 * it and its next turns use it.
 */
export function keepComposerPermission(threadId: string, permission: string): void {
  if (permissionChoices.has(threadId) || permission === getAppSettings().permission) return;
  const known = PERMISSIONS.find((choice) => choice.id === permission);
  if (!known) return;
  permissionChoices.set(threadId, known.id);
  for (const listener of [...permissionListeners]) listener();
}

/** Calls the listener whenever a composer's permission is chosen. */
export function subscribeComposerPermissions(listener: () => void): () => void {
  permissionListeners.add(listener);
  return () => permissionListeners.delete(listener);
}

export interface ComposerProps {
  threadId: string;
  /** The chat models; the page's own by default. */
  models?: ChatModels;
  attachments?: AttachmentStore;
  skills?: readonly Skill[];
  fuzzyFileSearch?: (query: string) => Promise<readonly string[]>;
  /** Takes the text and the attachments as a new turn (or into the queue); answers whether they were taken. */
  onSend?: (text: string, attachments: Attachment[]) => boolean | Promise<boolean>;
  onSteer?: (text: string, attachments: Attachment[]) => boolean | Promise<boolean>;
  onStop?: () => void;
  /** Controls of the thread shown in the toolbar before the send buttons. */
  toolbarExtra?: ReactNode;
  /** The first prompt of a new conversation sent from here is starting: Send waits and Stop cancels it. */
  starting?: boolean;
  canSteer?: boolean;
  /** Whether a send while the thread works goes into the queue; without a queue Send waits. */
  canQueue?: boolean;
  /** Gives the text a delivery time; answers the refusal's sentence, or null when it was taken. */
  onSchedule?: (text: string, attachments: Attachment[], at: number) => string | null;
  /** The provider of a conversation not started yet, and its choice. */
  provider?: string;
  onProviderChange?: (provider: string) => void;
  /** Another provider chosen for an existing thread hands the conversation off to it. */
  onHandOff?: (provider: string) => void;
  /** The review notes staged for the next message: with notes, a message may be empty. */
  feedbackCount?: number;
}

// Turn starts arrive with the turn controller; until then nothing takes a send.
const refuseSend = () => false;

const subscribeCatalogues = (listener: () => void) => {
  const { connections, catalogues } = providerAccounts();
  const stops = [connections.subscribe(listener), catalogues.subscribe(listener)];
  return () => stops.forEach((stop) => stop());
};

/** The model catalogues the page holds now, for the efforts each model offers. */
function useEffortCatalogues(): EffortCatalogues {
  const claude = useSyncExternalStore(subscribeCatalogues, () => providerAccounts().connections.getState().claudeCatalogue?.models ?? null);
  const lmstudio = useSyncExternalStore(subscribeCatalogues, () => providerAccounts().catalogues.getState().lmstudio.models);
  // The OpenAI account has no subscription of its own; it is read as the composer renders.
  const openai = providerAccounts().openai.getState().catalogue?.models ?? null;
  return { claude, openai, lmstudio };
}

/** Whether a composer has been shown since the page loaded. */
let composerShown = false;

/**
 * Marks the first frame that shows a composer, once per page load: the moment the window
 * first takes a message, which the start-up benchmark reads as "composer-ready".
 */
function markFirstComposer(): void {
  if (composerShown || typeof performance === "undefined" || typeof requestAnimationFrame === "undefined") return;
  composerShown = true;
  // Called while the composer's commit is laid out, before the page draws it: the next
  // animation frame is the one that shows it, and a task queued from the frame's callback runs
  // once that frame is drawn.
  requestAnimationFrame(() => setTimeout(() => performance.mark("composer-ready"), 0));
  pagePerformance().launchMilestone("composerMounted");
}

export function Composer(props: ComposerProps) {
  return <ComposerBox key={props.threadId} {...props} models={props.models ?? chatModels()} attachments={props.attachments ?? pageAttachments} />;
}

function ComposerBox({ threadId, models, attachments, skills: givenSkills, fuzzyFileSearch, onSend = refuseSend, onSteer, onStop, starting = false, canSteer = false, canQueue = false, onSchedule, provider: chosenProvider, onProviderChange, onHandOff, toolbarExtra, feedbackCount = 0 }: ComposerProps & { models: ChatModels; attachments: AttachmentStore }) {
  const { drafts, threads, conversations } = models;
  const library = useSyncExternalStore(skillsStore.subscribe, skillsStore.getState);
  const skills = givenSkills ?? library.skills.filter((skill) => skill.enabled).map((skill) => ({ name: skill.name, description: skill.description, path: skill.path }));
  const key = threadId;
  const subscribeDrafts = useCallback((listener: () => void) => drafts.subscribe(listener), [drafts]);
  const text = useSyncExternalStore(subscribeDrafts, () => drafts.get(key));
  useSyncExternalStore(attachments.subscribe, attachments.version);
  const items = attachments.items(key);
  const busyAttaching = attachments.busy(key);
  const settings = useSyncExternalStore(subscribeAppSettings, getAppSettings);
  const threadsState = useSyncExternalStore(threads.subscribe, threads.getState);
  const status = useSyncExternalStore(conversations.subscribe, () => conversations.getState().statuses.get(threadId));
  const queued = useSyncExternalStore(conversations.subscribe, () => conversations.task(threadId)?.queuedTurns.length ?? 0);
  const running = isWorking(status) || starting;
  const queueing = canQueue && (running || queued > 0);

  const [sending, setSending] = useState(false);
  const [scheduling, setScheduling] = useState(false);
  const [notice, setNotice] = useState<string | null>(null);
  const [mention, setMention] = useState<TypedMention | null>(null);
  // The "!" recipe chip: a workflow the send runs (through its run dialog) instead of a message.
  // Only the recipes themselves concern the composer, not their runs.
  const recipes = useWorkflowsHost();
  const recipeList = useBookList(recipes, (book) => book.workflows(), null);
  const [recipeId, setRecipeId] = useState<string | null>(null);
  const [recipeDialog, setRecipeDialog] = useState<string | null>(null);
  const recipe = recipeId === null ? undefined : recipeList?.find((workflow) => workflow.id === recipeId);
  const [results, setResults] = useState<MentionResult[]>([]);
  const [highlight, setHighlight] = useState(0);
  const [maxConfirm, setMaxConfirm] = useState<ReasoningEffort | null>(null);
  const [permission, setPermission] = useState<Permission>(() => permissionChoices.get(threadId) ?? settings.permission);
  const box = useRef<HTMLTextAreaElement | null>(null);
  const composing = useRef(false);
  const searchSequence = useRef(0);
  const searchTimer = useRef<ReturnType<typeof setTimeout> | null>(null);

  const record = threadsState.known.get(threadId);
  const provider = (record ? threadProviderName(record.modelProvider) : (chosenProvider ?? settings.provider)).toLowerCase();
  const lmStudioModels = useSyncExternalStore(subscribeCatalogues, () => providerAccounts().catalogues.getState().lmstudio);
  const openRouterModels = useSyncExternalStore(subscribeCatalogues, () => providerAccounts().catalogues.getState().openrouter.models);
  const cursorModels = useSyncExternalStore(subscribeCatalogues, cursorCatalogueModels);
  const listed = composerModelChoices(provider, lmStudioModels.baseUrl !== null && providerAccounts().catalogues.lmStudioIsFor(settings.lmStudioBaseUrl) ? (lmStudioModels.models ?? []) : [], openRouterModels ?? [], cursorModels);
  const model = threadsState.models.get(threadId) ?? (provider === settings.provider ? settings.model : listed[0]?.id ?? "");
  const effort = threadsState.reasoning.get(threadId)?.reasoningEffort ?? settings.reasoningEffort;
  // The slider offers the levels of the model's catalogue entry; a stored level the model
  // lacks (a stored "ultra" counts as Max) shows as the nearest one it has.
  const offered = modelEfforts(provider, model, useEffortCatalogues());
  const levels = EFFORTS.filter((choice) => offered.includes(choice.id));
  const shownEffort = nearestEffort(effort, offered);
  const effortLevel = Math.max(0, levels.findIndex((choice) => choice.id === shownEffort));
  const lastLevel = Math.max(1, levels.length - 1);
  const modelChoices = [...listed];
  if (model && !modelChoices.some((choice) => choice.id === model)) modelChoices.unshift({ id: model, label: model, detail: "Previously configured model" });

  const setText = useCallback((next: string) => drafts.set(key, next), [drafts, key]);
  const voice = useDictation(key, drafts, settings.transcription);

  // The stored level follows: a turn starts with the level the slider shows.
  const storedLevel = effortLevelOf(effort);
  useEffect(() => {
    if (storedLevel !== shownEffort) threads.setThreadReasoning(threadId, { reasoningEffort: shownEffort, ultra: false });
  }, [threads, threadId, storedLevel, shownEffort]);

  useEffect(
    () =>
      registerComposer(key, {
        setDraft: (next) => {
          voice.cancel("Voice input canceled because the draft was replaced.");
          drafts.set(key, next);
        },
        focus: () => box.current?.focus(),
      }),
    [drafts, key, voice],
  );

  useLayoutEffect(markFirstComposer, []);

  // Files dropped on the window join the attachments.
  useEffect(() => {
    let stop: (() => void) | null = null;
    let live = true;
    listenCurrentWindow<{ paths?: unknown }>("tavrin://drag-drop", (event) => {
      const paths = Array.isArray(event.payload?.paths) ? event.payload.paths.filter((path): path is string => typeof path === "string") : [];
      if (paths.length > 0) attachments.addPaths(key, paths, setNotice);
    }).then(
      (unlisten) => {
        if (live) stop = unlisten;
        else unlisten();
      },
      () => undefined,
    );
    return () => {
      live = false;
      stop?.();
    };
  }, [attachments, key]);

  // The box grows with its text from 68 to 136 px, then scrolls. A text typed on at its end is
  // measured as the box stands; any other change needs the box let down first, which lays the
  // whole page out again, so a keystroke at the end costs one layout of the box and writes
  // nothing when its height stays.
  const measured = useRef(text);
  useLayoutEffect(() => {
    const element = box.current;
    if (!element) return;
    if (!(text.length >= measured.current.length && text.startsWith(measured.current))) element.style.height = "auto";
    measured.current = text;
    const height = `${Math.min(136, Math.max(68, element.scrollHeight))}px`;
    if (element.style.height !== height) element.style.height = height;
  }, [text]);

  useEffect(() => () => {
    if (searchTimer.current) clearTimeout(searchTimer.current);
  }, []);

  const closeMenu = () => {
    searchSequence.current += 1;
    if (searchTimer.current) clearTimeout(searchTimer.current);
    setMention(null);
    setResults([]);
  };

  const updateMentions = (value: string, caret: number) => {
    const workflows = recipes?.book.workflows() ?? [];
    const typedBang = workflows.length > 0 && !running && !queueing && queued === 0 && items.length === 0 && feedbackCount === 0 ? typedRecipe(value, caret) : null;
    if (typedBang) {
      searchSequence.current += 1;
      setMention(typedBang);
      setResults(matchRecipes(workflows, typedBang.query));
      setHighlight(0);
      return;
    }
    const typed = typedMention(value, caret);
    searchSequence.current += 1;
    if (searchTimer.current) clearTimeout(searchTimer.current);
    if (!typed) {
      setMention(null);
      setResults([]);
      return;
    }
    const skillResults = matchSkills(skills, typed.query);
    setMention(typed);
    setResults(skillResults);
    setHighlight(0);
    if (typed.query.trim() === "" || !fuzzyFileSearch) return;
    const sequence = searchSequence.current;
    searchTimer.current = setTimeout(() => {
      fuzzyFileSearch(typed.query).then(
        (paths) => {
          if (sequence !== searchSequence.current) return;
          const files = paths.slice(0, FILE_LIMIT).map((path): MentionResult => ({ kind: "file", value: path, label: path.split("/").at(-1) ?? path, detail: path }));
          setResults([...skillResults, ...files].slice(0, RESULT_LIMIT));
        },
        () => undefined,
      );
    }, FILE_SEARCH_DELAY_MS);
  };

  const pendingCaret = useRef<number | null>(null);
  const choose = (result: MentionResult) => {
    const element = box.current;
    if (!mention || !element) return;
    const caret = element.selectionStart ?? text.length;
    if (result.kind === "workflow") {
      // The typed trigger goes; the recipe rides along as a chip.
      pendingCaret.current = mention.start;
      setText(text.slice(0, mention.start) + text.slice(caret));
      setRecipeId(result.value);
      closeMenu();
      return;
    }
    const next = insertMention(text, mention, caret, result.value);
    // The caret goes after the mention in the same paint as the new text: placed a frame later,
    // it would land behind characters typed meanwhile.
    pendingCaret.current = next.caret;
    setText(next.text);
    closeMenu();
  };
  useLayoutEffect(() => {
    const caret = pendingCaret.current;
    const element = box.current;
    if (caret === null || !element || element.value !== text) return;
    pendingCaret.current = null;
    element.focus();
    element.setSelectionRange(caret, caret);
  }, [text]);

  const pausedBy = [items.length > 0 ? "attachments" : null, queued > 0 ? "queued prompts" : null, feedbackCount > 0 ? "feedback" : null].filter(Boolean).join(", ");
  const recipeReady = recipe !== undefined && pausedBy === "" && !running;
  const blank = text.trim() === "" && !recipeReady;
  const skillPreview = useSkillPreview(text);
  // Staged review notes travel alone when the box is empty.
  const sendBlank = blank && feedbackCount === 0;
  const disabled = recipe ? !recipeReady : sendBlank || sending || (running && !queueing) || skillPreview.state === "blocked";

  const deliver = async (send: (text: string, attachments: Attachment[]) => boolean | Promise<boolean>, alone = false) => {
    if (recipe) {
      // A recipe chip opens its run dialog with the message as its additional instructions.
      if (recipeReady) setRecipeDialog(text);
      return;
    }
    if ((alone ? sendBlank : blank) || sending || skillPreview.state === "blocked") return;
    const sent = text;
    voice.cancel("Voice input canceled because the message was sent.");
    setSending(true);
    closeMenu();
    setText("");
    let taken = false;
    let sentItems: Attachment[] = [];
    try {
      // Copies and stored pastes finish first, so the send carries their durable paths.
      await attachments.settled(key);
      sentItems = [...attachments.items(key)];
      taken = await send(sent, sentItems);
    } catch {
      taken = false;
    } finally {
      setSending(false);
    }
    if (taken) {
      // What was attached while the send ran stays for the next message.
      for (const item of sentItems) attachments.remove(key, item.path);
      return;
    }
    // The refused text comes back, before anything typed meanwhile.
    const newer = drafts.get(key);
    setText(newer.trim() === "" ? sent : `${sent}\n\n${newer}`);
  };

  const onKeyDown = (event: KeyboardEvent<HTMLTextAreaElement>) => {
    if (mention && results.length > 0) {
      if (event.key === "ArrowDown" || event.key === "ArrowUp") {
        event.preventDefault();
        const step = event.key === "ArrowDown" ? 1 : -1;
        setHighlight((highlight + step + results.length) % results.length);
        return;
      }
      if (event.key === "Enter" || event.key === "Tab") {
        event.preventDefault();
        choose(results[Math.min(highlight, results.length - 1)]);
        return;
      }
      if (event.key === "Escape") {
        event.preventDefault();
        closeMenu();
        return;
      }
    }
    if (event.key === "Enter" && !event.shiftKey && !composing.current && !event.nativeEvent.isComposing) {
      event.preventDefault();
      if (!disabled) void deliver(onSend, true);
    }
  };

  const onPaste = (event: ClipboardEvent<HTMLTextAreaElement>) => {
    const files = [...(event.clipboardData?.items ?? [])].filter((item) => item.kind === "file" && item.type.startsWith("image/")).map((item) => item.getAsFile()).filter((file): file is File => file !== null);
    if (files.length === 0) return;
    event.preventDefault();
    setNotice(null);
    attachments.pasteImages(key, files, setNotice);
  };

  const addFiles = async () => {
    const chosen = await openDialog({ multiple: true, directory: false, title: "Add context files or images" }).catch(() => null);
    const paths = chosen === null ? [] : Array.isArray(chosen) ? chosen : [chosen];
    if (paths.length > 0) {
      setNotice(null);
      attachments.addPaths(key, paths, setNotice);
    }
  };

  const chooseEffort = (next: ReasoningEffort) => {
    if (next === shownEffort) return;
    if (next === "max" && settings.warnOnMaxReasoning) {
      setMaxConfirm(effort);
      return;
    }
    threads.setThreadReasoning(threadId, { reasoningEffort: next, ultra: false });
  };

  const confirmMax = () => {
    // The change applies only when the effort is still the one the question was asked about.
    if (maxConfirm !== null && (threads.getState().reasoning.get(threadId)?.reasoningEffort ?? getAppSettings().reasoningEffort) === maxConfirm) {
      threads.setThreadReasoning(threadId, { reasoningEffort: "max", ultra: false });
    }
    setMaxConfirm(null);
  };

  const sendLabel = recipe ? `Run workflow ${recipe.name}` : queueing ? "Queue" : "Send";
  const sendTitle = queueing ? "Queue as the next turn" : running ? "Wait for the first turn to start" : undefined;
  const menuOpen = mention !== null && results.length > 0;

  return (
    <div className="composer" data-busy={busyAttaching || undefined}>
      {notice ? (
        <p className="composer-notice" role="alert">
          <span>{notice}</span>
          <button type="button" className="composer-icon-button" aria-label="Dismiss" onClick={() => setNotice(null)}>
            ×
          </button>
        </p>
      ) : null}
      <SkillDependencyNotice preview={skillPreview} />
      <SkillDependencyAnnouncer preview={skillPreview} />
      <VoicePanel controller={voice} onClosed={() => box.current?.focus()} />
      <div className="composer-frame">
        {items.length > 0 ? (
          <ul className="composer-chips" aria-label="Attachments">
            {items.map((item) => (
              <li key={item.path} className="composer-chip" data-kind={item.kind} title={item.path}>
                <span className="composer-chip-kind" aria-hidden="true">{item.kind === "image" ? "▣" : "▤"}</span>
                <span className="composer-chip-name">{item.name}</span>
                <button type="button" className="composer-chip-remove" aria-label={`Remove attachment ${item.name}`} onClick={() => attachments.remove(key, item.path)}>
                  ×
                </button>
              </li>
            ))}
          </ul>
        ) : null}
        {recipe ? (
          <div className="composer-recipe">
            <span className="composer-chip composer-recipe-chip">
              <span className="composer-chip-name">{`! ${recipe.name}`}</span>
              <button type="button" className="composer-chip-remove" aria-label={`Remove workflow ${recipe.name}`} onClick={() => setRecipeId(null)}>
                ×
              </button>
            </span>
            {pausedBy !== "" ? <span className="composer-recipe-paused">{`Recipe paused by ${pausedBy}. Remove the recipe chip to use Send, or clear those items to run it.`}</span> : null}
          </div>
        ) : null}
        <textarea
          ref={box}
          className="composer-input"
          aria-label="Message"
          placeholder={feedbackCount > 0 ? "Add a message (optional), or send your feedback as it is…" : "Ask for a change, a review or an explanation. Type @ to mention a skill or file."}
          value={text}
          rows={2}
          spellCheck
          aria-autocomplete="list"
          aria-expanded={menuOpen}
          aria-controls={menuOpen ? `mentions-${threadId}` : undefined}
          onChange={(event) => {
            composerInput(provider, performance.now());
            setText(event.target.value);
            updateMentions(event.target.value, event.target.selectionStart ?? event.target.value.length);
          }}
          onKeyDown={onKeyDown}
          onPaste={onPaste}
          onBlur={closeMenu}
          onCompositionStart={() => (composing.current = true)}
          onCompositionEnd={() => (composing.current = false)}
        />
        {menuOpen ? (
          <ul className="composer-menu" role="listbox" id={`mentions-${threadId}`} aria-label="Mentions">
            {results.map((result, index) => (
              <li
                key={`${result.kind}:${result.value}`}
                role="option"
                aria-selected={index === highlight}
                title={result.kind === "skill" ? `Use @${result.value}` : undefined}
                className="composer-menu-item"
                onMouseDown={(event) => {
                  event.preventDefault();
                  choose(result);
                }}
              >
                <span className="composer-menu-kind">{result.kind === "skill" ? "Skill" : result.kind === "workflow" ? "Recipe" : "File"}</span>
                <span className="composer-menu-label">{result.label}</span>
                {result.detail && result.detail !== result.label ? <span className="composer-menu-detail">{result.detail}</span> : null}
              </li>
            ))}
          </ul>
        ) : null}
        <div className="composer-toolbar">
          <button type="button" className="composer-icon-button" aria-label="Add context files or images" title="Add context files or images" onClick={() => void addFiles()}>
            +
          </button>
          <VoiceButton controller={voice} />
          <ProviderMark provider={provider} />
          {onProviderChange && !record ? (
            <select className="composer-select" aria-label="Thread provider" title="Provider for this thread" value={provider} onChange={(event) => onProviderChange(event.target.value)}>
              {Object.entries(PROVIDER_NAMES).map(([id, name]) => (
                <option key={id} value={id}>
                  {name}
                </option>
              ))}
            </select>
          ) : record && onHandOff ? (
            // The thread keeps its provider: another one chosen here is offered a hand-off.
            <select
              className="composer-select"
              aria-label="Thread provider"
              title="Choose another provider to hand off this conversation in a new linked thread."
              value={provider}
              onChange={(event) => {
                if (event.target.value !== provider) onHandOff(event.target.value);
              }}
            >
              {PROVIDER_NAMES[provider] === undefined ? <option value={provider}>{provider}</option> : null}
              {Object.entries(PROVIDER_NAMES).map(([id, name]) => (
                <option key={id} value={id}>
                  {id === provider ? name : `Hand off to ${name}`}
                </option>
              ))}
            </select>
          ) : (
            <span className="composer-provider" title="Provider for this thread">{PROVIDER_NAMES[provider] ?? provider}</span>
          )}
          {modelChoices.length > 0 ? (
            <ModelPicker provider={provider} choices={modelChoices} value={model} onChoose={(id) => threads.setThreadModel(threadId, id)} onOpen={provider === "openrouter" ? loadOpenRouterCatalogue : undefined} />
          ) : null}
          <label className="composer-effort" title="Reasoning effort">
            <input
              type="range"
              className="effort-slider"
              min={0}
              max={levels.length - 1}
              step={1}
              value={effortLevel}
              disabled={levels.length < 2 || undefined}
              data-level={EFFORTS.findIndex((choice) => choice.id === shownEffort)}
              aria-label="Reasoning effort"
              aria-valuetext={levels[effortLevel].label}
              style={{ "--effort-fill": `${(effortLevel / lastLevel) * 100}%` } as CSSProperties}
              onChange={(event) => chooseEffort(levels[Number(event.target.value)]?.id ?? shownEffort)}
            />
            <span className="composer-effort-name">{levels[effortLevel].short}</span>
          </label>
          <select
            className="composer-select"
            aria-label="Permission"
            value={permission}
            onChange={(event) => {
              const next = event.target.value as Permission;
              permissionChoices.set(threadId, next);
              setPermission(next);
              for (const listener of [...permissionListeners]) listener();
            }}
          >
            {PERMISSIONS.map((choice) => (
              <option key={choice.id} value={choice.id}>
                {choice.label}
              </option>
            ))}
          </select>
          {toolbarExtra}
          <span className="composer-spacer" />
          {running && onStop ? (
            <button type="button" className="composer-button" title="Stop the active task and its sub-agents (Esc)" onClick={onStop}>
              Stop
            </button>
          ) : null}
          {(queueing || running) && onSteer ? (
            <button
              type="button"
              className="composer-button"
              disabled={blank || sending || !canSteer}
              title={canSteer ? "Send this message into the active turn now" : "The model is finishing its response. Queue this message as the next turn instead."}
              onClick={() => void deliver(onSteer)}
            >
              Steer
            </button>
          ) : null}
          {onSchedule ? (
            <button type="button" className="composer-button" disabled={blank || sending} onClick={() => setScheduling(true)}>
              Schedule prompt
            </button>
          ) : null}
          <button type="button" className="composer-button composer-send" disabled={disabled} title={sendTitle} onClick={() => void deliver(onSend, true)}>
            {sendLabel}
          </button>
        </div>
      </div>
      {scheduling && onSchedule ? (
        <SchedulePicker
          title="Schedule prompt"
          confirmLabel="Schedule"
          onCancel={() => setScheduling(false)}
          onPick={(at) => {
            const sentItems = [...attachments.items(key)];
            voice.cancel("Voice input canceled because the message was scheduled.");
            const refused = onSchedule(text, sentItems, at);
            if (refused !== null) return refused;
            setScheduling(false);
            setText("");
            for (const item of sentItems) attachments.remove(key, item.path);
            return null;
          }}
        />
      ) : null}
      {maxConfirm !== null ? <MaxWarning onConfirm={confirmMax} onCancel={() => setMaxConfirm(null)} /> : null}
      {recipe && recipeDialog !== null && recipes ? (
        <RunDialog
          workflow={recipe}
          projects={recipes.projects()}
          requestedProjectId={recipes.projects().find((project) => project.path === record?.cwd)?.id ?? threadsState.selectedProjectId ?? null}
          initialPrompt={recipeDialog}
          onClose={() => setRecipeDialog(null)}
          onRun={(values, projectId, prompt) => {
            setRecipeDialog(null);
            setRecipeId(null);
            setText("");
            void recipes.run(recipe.id, values, projectId, prompt).then((refusal) => refusal && setNotice(refusal));
          }}
        />
      ) : null}
    </div>
  );
}

function MaxWarning({ onConfirm, onCancel }: { onConfirm: () => void; onCancel: () => void }) {
  useDialog("max-warning");
  return (
    <div className="composer-overlay">
      <div
        className="composer-dialog"
        role="alertdialog"
        aria-modal="true"
        aria-labelledby="max-warning-title"
        tabIndex={-1}
        ref={(element) => element?.focus()}
        onKeyDown={(event) => event.key === "Escape" && onCancel()}
      >
        <h2 id="max-warning-title">Are you sure?</h2>
        <p>
          Max reasoning can use substantially more tokens and take much longer, using up your subscription allowance or increasing API costs. More thinking does not guarantee a better answer: gains may be small, and overthinking can make some results worse.
        </p>
        <p>High is a better starting point for everyday work. Reserve Max for unusually difficult tasks where the improvement is worth the extra time and usage.</p>
        <p>
          <a
            href="https://artificialanalysis.ai/"
            onClick={(event) => {
              event.preventDefault();
              openLink("https://artificialanalysis.ai/");
            }}
          >
            Compare models on Artificial Analysis
          </a>
        </p>
        <div className="composer-dialog-actions">
          <button type="button" className="composer-button" onClick={onCancel}>
            No, keep current level
          </button>
          <button type="button" className="composer-button composer-send" onClick={onConfirm}>
            Yes, use Max
          </button>
        </div>
        <p className="composer-dialog-footer">You can turn this warning off in Settings → Interface → Reasoning warnings.</p>
      </div>
    </div>
  );
}
