import { describe, expect, it } from "vitest";
import { buildTranscriptMarkdown, exportConversation, exportFailureText, exportFileName, mergeTranscriptHistory } from "./transcriptExport";
import type { ThreadActivity, ThreadMessage } from "./types";

const messages: ThreadMessage[] = [
  { id: "u1", role: "user", text: "  Why does the build fail?\n", timelineOrder: 1 },
  { id: "a1", role: "assistant", text: "The header is missing.", timelineOrder: 4 },
  { id: "a0", role: "assistant", text: "Unordered last.", },
];
const activities: ThreadActivity[] = [
  { id: "r1", kind: "reasoning", title: "Model thinking", detail: " Look at the log first. ", timelineOrder: 2 },
  { id: "c1", kind: "command", title: "make", status: "failed", detail: "make: *** [all] Error 1\nmissing foo.h\n", timelineOrder: 3 },
  { id: "f1", kind: "file", title: "Edited foo.c", timelineOrder: 4 },
];

const GOLDEN = `# Build help

_Exported from Tavrin Zedi on 14/12/2026, 21:00:00_

## You

Why does the build fail?

<details><summary>Model thinking</summary>

Look at the log first.

</details>

> **command** — make _(failed)_
>
> \`\`\`
> make: *** [all] Error 1
> missing foo.h
> \`\`\`

## Assistant

The header is missing.

> **file** — Edited foo.c

## Assistant

Unordered last.
`;

describe("Markdown export", () => {
  it("writes the golden document", () => {
    expect(buildTranscriptMarkdown("Build help", messages, activities, "14/12/2026, 21:00:00")).toBe(GOLDEN);
  });

  it.each([
    [{ name: 'a/b\\c:d*e?f"g<h>i|j', preview: "" }, "a-b-c-d-e-f-g-h-i-j.md"],
    [{ name: null, preview: "  " }, "Tavrin Zedi thread.md"],
    [{ name: "   ", preview: "first prompt" }, "first prompt.md"],
    [{ name: `${"x".repeat(59)}😀tail`, preview: "" }, `${"x".repeat(59)}😀.md`],
    [{ name: `${"y".repeat(59)} 😀`, preview: "" }, `${"y".repeat(59)}.md`],
  ])("names %j as %s", (record, name) => {
    expect(exportFileName(record)).toBe(name);
  });

  it("never splits a character at the cut", () => {
    const name = exportFileName({ name: "😀".repeat(70), preview: "" });
    expect(name).toBe("😀".repeat(60) + ".md");
    expect(name).not.toMatch(/[\ud800-\udbff](?![\udc00-\udfff])/);
  });

  it("says conversations where the export command says diagnostics", () => {
    expect(exportFailureText("Diagnostics can only be exported inside your home folder.")).toBe("Conversations can only be exported inside your home folder.");
  });

  it("merges loaded items over the whole history in stored order", () => {
    const stored = {
      messages: [
        { id: "p1", role: "user", text: "hi\n\nAttached context:\n@/x", turnId: "t1", timelineOrder: 1 },
        { id: "a1", role: "assistant", text: "old", phase: "final", turnId: "t1", timelineOrder: 2 },
      ] as ThreadMessage[],
      activities: [{ id: "c1", kind: "command", title: "ls", workType: "commands", timelineOrder: 3 }] as ThreadActivity[],
    };
    const loaded = {
      messages: [
        { id: "local-1", role: "user", text: "hi", clientMessageId: "local-1", turnId: "t1", timelineOrder: 40 },
        { id: "a1", role: "assistant", text: "new", turnId: "t1", timelineOrder: 41 },
      ] as ThreadMessage[],
      activities: [{ id: "c1", kind: "command", title: "ls -l", timelineOrder: 42 }] as ThreadActivity[],
    };
    const merged = mergeTranscriptHistory(stored, loaded);
    expect(merged.messages).toEqual([
      expect.objectContaining({ id: "p1", text: "hi", clientMessageId: "local-1", timelineOrder: 1 }),
      expect.objectContaining({ id: "a1", text: "new", phase: "final", timelineOrder: 2 }),
    ]);
    expect(merged.activities).toEqual([expect.objectContaining({ title: "ls -l", workType: "commands", timelineOrder: 3 })]);
  });

  it("asks for a file, reads older history and writes the document", async () => {
    const written: Array<[string, string]> = [];
    const options: unknown[] = [];
    const outcome = await exportConversation(
      {
        record: { id: "t", name: "Build help", preview: "", cwd: "/p", updatedAt: 1, modelProvider: "claude" },
        messages: messages.slice(1),
        activities,
        hasOlderHistory: true,
        readWholeHistory: async () => ({ messages: [messages[0]], activities: [] }),
        missingHistoryText: "The complete local transcript is no longer available",
      },
      {
        chooseFile: async (given) => {
          options.push(given);
          return "/home/u/Build help.md";
        },
        writeFile: async (path, contents) => void written.push([path, contents]),
        exportedAt: () => "14/12/2026, 21:00:00",
      },
    );
    expect(outcome).toEqual({ ok: true, message: "Transcript exported" });
    expect(options).toEqual([{ title: "Export conversation", defaultPath: "Build help.md", filters: [{ name: "Markdown", extensions: ["md"] }] }]);
    expect(written).toEqual([["/home/u/Build help.md", GOLDEN]]);
  });
});
