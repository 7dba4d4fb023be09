export { Composer, EFFORTS, PERMISSIONS } from "./Composer";
export type { ComposerProps } from "./Composer";
export { setComposerDraft } from "./handles";
export type { Skill, MentionResult } from "./mentions";
