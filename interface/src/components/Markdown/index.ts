export { CopyButton, Markdown, PathChip, openLink, prepareMarkdown } from "./Markdown";
export { BlockSplitter, findPaths, isFilePath, liveLink, parseMarkdown, shortPath, splitBlocks } from "./parse";
