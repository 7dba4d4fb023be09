export { CopyButton, Markdown, PathChip, openLink } from "./Markdown";
export { findPaths, isFilePath, liveLink, parseMarkdown, shortPath, splitBlocks } from "./parse";
