export { CopyButton, Markdown, PathChip, openLink } from "./Markdown";
export { BlockSplitter, findPaths, isFilePath, liveLink, parseMarkdown, shortPath, splitBlocks } from "./parse";
