// Temporary stand-in of the history converter until its own branch lands (replaced by the merge).
import type { ThreadActivity, ThreadMessage } from "../chat/types";
import type { CodexTurn } from "./history";

export function convertCodexTurns(turns: readonly CodexTurn[], _options?: { includeCompaction?: boolean; firstOrder?: number }): { messages: ThreadMessage[]; activities: ThreadActivity[] } {
  const messages: ThreadMessage[] = [];
  for (const turn of turns) {
    turn.items.forEach((raw, index) => {
      const item = raw as { id?: string; type?: string; text?: string; content?: Array<{ type?: string; text?: string }> };
      const id = item.id ?? `${turn.id}-${index}`;
      if (item.type === "userMessage") messages.push({ id, role: "user", text: (item.content ?? []).map((part) => part.text ?? "").join(""), turnId: turn.id } as ThreadMessage);
      if (item.type === "agentMessage") messages.push({ id, role: "assistant", text: item.text ?? "", turnId: turn.id } as ThreadMessage);
    });
  }
  return { messages, activities: [] };
}
