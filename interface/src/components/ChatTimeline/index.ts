export { ChatTimeline, WINDOW_SIZE } from "./ChatTimeline";
export type { ChatTimelineProps } from "./ChatTimeline";
export { buildTimeline, pillText, settledLabel, workSummary } from "./entries";
export type { Entry, WorkEntry, WorkState } from "./entries";
