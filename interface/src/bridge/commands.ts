// The one table of application commands the page calls: name → arguments and answer.
// Every wrapper is written against it, so a misspelt command or argument does not compile.
import { invoke } from "./core";

/** A JSON value as the core sends and receives it. */
export type JsonValue = null | boolean | number | string | JsonValue[] | { [key: string]: JsonValue };

export interface SpellingAnswer {
  misspelled: boolean;
  suggestions: string[];
}

export interface CustomFontImport {
  name: string;
  file: string;
}

/** The close request the core is waiting on; null when none waits for this window. */
export type CloseClaim = { requestId: number } | null;

/** Arguments use camelCase keys; an absent optional value is sent as null. */
export interface CommandTable {
  startup_ready: { args: Record<string, never>; result: unknown };
  startup_failed: { args: { stage: string }; result: unknown };
  state_read: { args: { key: string }; result: JsonValue };
  state_read_raw: { args: { key: string }; result: string | null };
  state_write: { args: { key: string; value: unknown }; result: unknown };
  state_delete: { args: { key: string }; result: unknown };
  audit_append: { args: { kind: string; threadId: string | null; payload: unknown }; result: unknown };
  spelling_suggestions: { args: { word: string; language: string | null }; result: SpellingAnswer };
  custom_font_import: { args: { path: string }; result: CustomFontImport };
  custom_font_read: { args: { file: string }; result: unknown };
  custom_font_remove: { args: { file: string }; result: unknown };
  close_guard_claim: { args: Record<string, never>; result: CloseClaim };
  close_guard_finish: { args: { requestId: number; result: "saved" | "failed"; error: string | null }; result: boolean };
  normal_chat_workspace: { args: Record<string, never>; result: string };
  open_workspace_folder: { args: { path: string }; result: null };
  export_text_file: { args: { path: string; contents: string }; result: null };
  codex_rpc: { args: { method: string; params: unknown }; result: unknown };
  codex_command_output_take: { args: { processId: string }; result: ArrayBuffer };
  local_transcript_snapshot_write: { args: { provider: string; value: unknown }; result: TranscriptWritePosition };
  local_transcript_tail_write: { args: { provider: string; value: unknown; expectedGeneration: number; seal: boolean }; result: TranscriptWritePosition };
  local_transcript_metadata_write: {
    args: { provider: string; threadId: string; thread: unknown; cursorSessionId: string | null; expectedGeneration: number };
    result: TranscriptWritePosition;
  };
  local_transcript_write_state_read: { args: { provider: string; threadId: string }; result: TranscriptWritePosition | null };
  local_transcript_full_read: { args: { provider: string; threadId: string }; result: unknown };
  local_transcript_page_read: { args: { provider: string; threadId: string; cursor: string | null; byteBudget: number }; result: unknown };
  local_transcript_rename: { args: { provider: string; threadId: string; name: string }; result: null };
  local_transcript_list: { args: { knownThreadIds: string[] }; result: unknown };
  codex_runtime_status: { args: Record<string, never>; result: unknown };
  claude_runtime_status: { args: Record<string, never>; result: unknown };
  claude_login: { args: Record<string, never>; result: null };
  claude_login_cancel: { args: Record<string, never>; result: unknown };
  claude_models: { args: Record<string, never>; result: unknown };
  claude_usage: { args: { accountKey: string; runtimePath: string | null }; result: unknown };
  claude_thread_context_usage: { args: { threadId: string; turnId: string }; result: unknown };
  cursor_runtime_status: { args: Record<string, never>; result: unknown };
  cursor_login: { args: Record<string, never>; result: unknown };
  cursor_models: { args: Record<string, never>; result: unknown };
  preference_learning_list: { args: Record<string, never>; result: unknown };
  instruction_files_read_project: { args: { projectPath: string; agentsEnabled: boolean; claudeEnabled: boolean }; result: unknown };
  instruction_files_discover_globals: { args: Record<string, never>; result: unknown };
  instruction_files_read_global: { args: { provider: string; path: string }; result: unknown };
  instruction_files_save_global: { args: { provider: string; path: string; content: string; expectedRevision: string }; result: unknown };
  preference_learning_save: { args: { scopeKey: string; expectedRevision: number; expectedCreationRevision: number | null; value: unknown }; result: unknown };
  preference_learning_forget: { args: { scopeKey: string; expectedRevision: number }; result: null };
  claude_permission_respond: { args: { threadId: string; requestId: string; result: unknown }; result: unknown };
  /** `requestId` is the agent's JSON-RPC id as it came (a number stays a number): the core compares JSON texts. */
  cursor_permission_respond: { args: { threadId: string; requestId: string | number; result: unknown }; result: null };
  cursor_turn_start: { args: { options: Record<string, unknown> }; result: { turnId: string; cursorSessionId: string; requestedEffort: string; effortStatus: string } };
  cursor_turn_state: {
    args: { threadId: string };
    result: { turnId: string; startRequestId: string | null; cursorSessionId: string | null; phase: string; requestedEffort: string | null; effortStatus: string | null } | null;
  };
  cursor_turn_active: { args: { threadId: string }; result: boolean };
  cursor_turn_interrupt: { args: { threadId: string }; result: null };
  cursor_turn_kill: { args: { threadId: string; expectedTurnId: string | null; expectedStartRequestId: string | null }; result: null };
  cursor_turn_steer: { args: { threadId: string; prompt: string; attachments: Array<{ path: string; kind: string }>; expectedTurnId: string | null }; result: null };
  codex_respond: { args: { id: string | number; result: unknown; expected: { method: string; threadId: string; turnId: string; itemId: string } | null }; result: unknown };
  claude_turn_start: { args: { options: Record<string, unknown> }; result: { turnId?: string } | null };
  claude_turn_steer: { args: { threadId: string; prompt: string; attachments: Array<{ path: string; kind: string }>; expectedTurnId: string | null }; result: string };
  claude_turn_kill: { args: { threadId: string; expectedTurnId: string | null; expectedStartRequestId: string | null }; result: null };
  child_agent_session_start: { args: { options: Record<string, unknown> }; result: ChildAgentLaunch };
  child_agent_session_end: { args: { sessionId: string }; result: null };
  child_agent_revoke_root_registration: { args: { sessionId: string; registrationId: string | null }; result: unknown };
  child_agent_request_active: { args: { sessionId: string; registrationId: string; requestId: string | null }; result: boolean };
  child_agent_respond: { args: { requestId: string; result: unknown; error: string | null }; result: null };
  child_agent_claim_spawn: { args: { sessionId: string; registrationId: string; requestId: string; childThreadId: string }; result: null };
  child_agent_finished: { args: { sessionId: string; childThreadId: string; activationId: string | null }; result: null };
  child_agent_reactivate: { args: { sessionId: string; childThreadId: string }; result: { activationId?: string } };
  child_agent_retire_unclaimed_spawns: {
    args: { candidates: Array<{ requestId: string; sessionId: string; childThreadId: string; registrationId?: string | null }> };
    result: { retired: unknown[]; preserved: unknown[] };
  };
  claude_turn_deliver_steer_now: { args: { threadId: string; expectedTurnId: string; expectedSteerId: string }; result: null };
  claude_turn_active: { args: { threadId: string }; result: boolean };
  local_skills_mention_names: { args: { message: string }; result: unknown };
  local_skills_catalog: { args: Record<string, never>; result: unknown };
  local_skills_scan: { args: { folder: string }; result: unknown };
  local_skills_sync: { args: { folder: string; skills: Array<{ sourcePath: string; name: string; enabled: boolean }> }; result: unknown };
  local_skills_resolve_prompts: {
    args: { folder: string; message: string; systemPrompt: string; skills: Array<{ sourcePath: string; name: string; enabled: boolean }>; mentionSource: string | null };
    result: unknown;
  };
  local_skills_analyze_prompts: {
    args: {
      folder: string; message: string; systemPrompt: string; skills: Array<{ sourcePath: string; name: string; enabled: boolean }>;
      mentionSource: string | null; rootSkillPath?: string | null; rootSkillContent?: string | null;
    };
    result: unknown;
  };
  local_skills_read: { args: { folder: string; path: string }; result: string };
  local_skills_update: { args: { folder: string; path: string; content: string; original: string }; result: null };
  local_skills_delete: { args: { folder: string; path: string }; result: null };
  local_skills_create: { args: { folder: string; name: string; instructions: string }; result: string };
  local_skills_import: { args: { folder: string; paths: string[] }; result: unknown };
  local_skills_install_official: { args: { folder: string; id: string }; result: string };
  language_tools_prepare_project: { args: { cwd: string; permission: string }; result: unknown };
  language_tools_snapshot: { args: Record<string, never>; result: unknown };
  language_tools_refresh: { args: Record<string, never>; result: unknown };
  language_tools_set_auto_install: { args: { enabled: boolean }; result: unknown };
  language_tools_install: { args: { id: string }; result: unknown };
  language_tools_set_enabled: { args: { id: string; enabled: boolean }; result: unknown };
  has_openrouter_key: { args: Record<string, never>; result: boolean };
  has_lmstudio_key: { args: Record<string, never>; result: boolean };
  audit_recent: { args: { limit: number | null; kindPrefix: string | null }; result: AuditEvent[] };
  diagnostics_export: { args: { path: string }; result: null };
  tray_configure: { args: { enabled: boolean }; result: null };
  tray_status: { args: { working: number; approvals: number }; result: null };
  performance_snapshot: { args: Record<string, never>; result: unknown };
  developer_runtime_updates: { args: Record<string, never>; result: unknown };
  developer_runtime_update: { args: { target: "claude" | "codex" }; result: unknown };
  login_shell: { args: Record<string, never>; result: { path: string; name: string } };
  provider_auth_status: { args: Record<string, never>; result: unknown };
  openai_billing_set: { args: { billing: "subscription" | "apiKey" }; result: null };
  claude_billing_set: { args: { billing: "subscription" | "apiKey" }; result: null };
  provider_api_key_save: { args: { provider: "openai" | "anthropic"; apiKey: string }; result: null };
  provider_api_key_remove: { args: { provider: "openai" | "anthropic" }; result: null };
  openai_api_key_use: { args: Record<string, never>; result: null };
  save_openrouter_key: { args: { apiKey: string }; result: null | { restartFailure: string } };
  save_lmstudio_key: { args: { apiKey: string }; result: null | { restartFailure: string } };
  list_openrouter_models: { args: Record<string, never>; result: unknown };
  openrouter_credits: { args: Record<string, never>; result: unknown };
  fetch_pricing_document: { args: { source: "openai" | "anthropic" | "cursor" }; result: string };
  openrouter_model: { args: { slug: string }; result: unknown };
  list_lmstudio_models: { args: { baseUrl: string }; result: unknown };
  local_transcript_search: {
    args: { query: string; eligibleThreads: Array<{ provider: string; threadId: string }>; limit: number };
    result: unknown;
  };
  git_workspace_snapshot: { args: { cwd: string }; result: unknown };
  git_workspace_stage: {
    args: { cwd: string; path: string | null; unstage: boolean; expectedHeadOid: string | null; expectedBranch: string | null };
    result: unknown;
  };
  git_workspace_commit: {
    args: { cwd: string; message: string; stagedOnly: boolean; expectedHeadOid: string | null; expectedBranch: string | null };
    result: unknown;
  };
  git_workspace_branch: { args: { cwd: string; name: string; create: boolean; expectedHeadOid: string; expectedBranch: string }; result: unknown };
  git_workspace_revert_preview: { args: { cwd: string; path: string }; result: unknown };
  git_workspace_revert: { args: { cwd: string; path: string; expectedToken: string }; result: unknown };
  git_workspace_revert_all_preview: { args: { cwd: string }; result: unknown };
  git_workspace_revert_all: { args: { cwd: string; expectedToken: string }; result: unknown };
  git_commit_message_context: { args: { cwd: string }; result: unknown };
  // The Git tab's remote side and automatic publishing.
  git_workspace_fetch: { args: { cwd: string }; result: unknown };
  git_workspace_pull: {
    args: { cwd: string; expectedHeadOid: string; expectedBranch: string; expectedRemoteUrl: string; expectedRepository: string };
    result: unknown;
  };
  git_workspace_push: {
    args: { cwd: string; headOid: string; branch: string; expectedRemoteUrl: string; expectedRepository: string };
    result: unknown;
  };
  github_repo_status: { args: { cwd: string }; result: unknown };
  github_status: { args: Record<string, never>; result: unknown };
  github_login: { args: Record<string, never>; result: null };
  github_clone_repository: { args: { url: string; destination: string }; result: null };
  github_attach_remote: { args: { cwd: string; url: string }; result: unknown };
  github_create_repository: { args: { cwd: string; name: string; visibility: "private" | "public" }; result: unknown };
  github_pr_list: { args: { cwd: string; repository: string; search: string | null; state: string; limit: number }; result: unknown };
  github_pr_view: { args: { cwd: string; repository: string; number: number }; result: unknown };
  github_pr_find: { args: { cwd: string; repository: string; branch: string }; result: unknown };
  github_pr_context: { args: { cwd: string }; result: unknown };
  github_pr_create: {
    args: { cwd: string; repository: string; head: string; base: string; title: string; body: string; draft: boolean; commitAll: boolean; commitMessage: string | null; expectedHeadOid: string };
    result: unknown;
  };
  github_pr_merge: { args: { cwd: string; repository: string; number: number; method: string; expectedHeadOid: string; auto: boolean }; result: unknown };
  github_pr_ready: { args: { cwd: string; repository: string; number: number; expectedHeadOid: string }; result: unknown };
  github_pr_branch: { args: { cwd: string; name: string; expectedHeadOid: string }; result: unknown };
  git_publish_snapshot: { args: { cwd: string }; result: unknown };
  git_publish_commit: {
    args: {
      cwd: string;
      binding: { repository: string; remote: string; remoteUrl: string; commonDir: string };
      branch: string;
      headOid: string;
      remoteBranch: string;
      lastPublishedOid: string | null;
      expectedRemoteOid: string | null;
    };
    result: unknown;
  };
  git_project_changes: { args: { cwd: string; limit: number }; result: unknown };
  git_project_file_diff: { args: { cwd: string; path: string; area: string; pathBytes: string | null }; result: unknown };
  git_project_history: { args: { cwd: string; offset: number; limit: number; headOid: string | null }; result: unknown };
  generate_thread_title: { args: { options: HelperRequestOptions; prompt: string }; result: string };
  analyze_user_preferences: { args: { options: HelperRequestOptions; payload: string }; result: LearnedPreferences };
  run_discovery_start: { args: { options: HelperRequestOptions & { purpose?: "checks" } }; result: unknown };
  run_discovery_cancel: { args: { requestId: string }; result: null };
}

/** Preferences a helper model learned from the user's own messages, each with the messages it rests on. */
export interface LearnedPreferences {
  preferences: { instruction: string; evidenceIds: string[]; replaces?: string[] }[];
}

/** What a helper-model request names: its identity, the provider and model it asks, and how. */
export interface HelperRequestOptions {
  requestId: string;
  cwd: string;
  provider: string;
  model: string;
  effort: string;
  fast: boolean;
  lmStudioBaseUrl?: string;
}

/** One event of the audit log, newest first in `audit_recent`'s answer. */
export interface AuditEvent {
  id: number;
  kind: string;
  threadId: string | null;
  createdAt: number;
  payload: unknown;
}

/** How an agent starts the application's bridge for one registration. */
export interface ChildAgentLaunch {
  name: string;
  registrationId: string;
  command: string;
  args: string[];
  configPath: string;
  toolNames: string[];
}

/** Where the core's stored transcript of a thread stands. */
export interface TranscriptWritePosition {
  generation: number;
  headSeq: number;
  tailSeq: number;
}

export type CommandName = keyof CommandTable;
export type CommandArgs<N extends CommandName> = CommandTable[N]["args"];
export type CommandResult<N extends CommandName> = CommandTable[N]["result"];

/** Calls a command of the table; the failure reaches the caller as the rejection. */
export function call<N extends CommandName>(name: N, args: CommandArgs<N>): Promise<CommandResult<N>> {
  return invoke<CommandResult<N>>(name, args as Record<string, unknown>);
}

export const startupReady = () => call("startup_ready", {});
export const startupFailed = (stage: string) => call("startup_failed", { stage });
export const stateRead = (key: string) => call("state_read", { key });
export const stateReadRaw = (key: string) => call("state_read_raw", { key });
export const stateWrite = (key: string, value: unknown) => call("state_write", { key, value });
export const stateDelete = (key: string) => call("state_delete", { key });
export const auditAppend = (kind: string, payload: unknown, threadId: string | null = null) =>
  call("audit_append", { kind, threadId, payload });
export const spellingSuggestions = (word: string, language: string | null) =>
  call("spelling_suggestions", { word, language });
export const customFontImport = (path: string) => call("custom_font_import", { path });
export const customFontRead = (file: string) => call("custom_font_read", { file });
export const customFontRemove = (file: string) => call("custom_font_remove", { file });
export const closeGuardClaim = () => call("close_guard_claim", {});
export const closeGuardFinish = (requestId: number, result: "saved" | "failed", error: string | null = null) =>
  call("close_guard_finish", { requestId, result, error });

/** Raw-body commands: the body is audio, the metadata travels in headers (names as the core spells them). */
export interface RawCommandTable {
  transcription_transcribe: { "Tavrin-Transcription-Id": string; "Tavrin-Transcription-Provider": string; "Tavrin-Transcription-Model": string };
  transcription_live_append: { "Tavrin-Transcription-Id": string; "Tavrin-Audio-Sequence": string; "Tavrin-Audio-Commit": "0" | "1" };
}

export function callRaw<N extends keyof RawCommandTable>(name: N, body: Uint8Array | ArrayBuffer, headers: RawCommandTable[N]): Promise<unknown> {
  return invoke<unknown>(name, body, { headers: { ...headers } });
}

export const transcriptionTranscribe = (wav: Uint8Array, id: string, provider: string, model: string) =>
  callRaw("transcription_transcribe", wav, { "Tavrin-Transcription-Id": id, "Tavrin-Transcription-Provider": provider, "Tavrin-Transcription-Model": model });
export const transcriptionLiveAppend = (chunk: Uint8Array, id: string, sequence: number, commit: boolean) =>
  callRaw("transcription_live_append", chunk, { "Tavrin-Transcription-Id": id, "Tavrin-Audio-Sequence": String(sequence), "Tavrin-Audio-Commit": commit ? "1" : "0" });
