// The attachments of each composer (per thread key), and the work still running on them:
// durable copies of chosen images and stored pasted images. A send waits for that work.
import { invoke } from "../../bridge";
import { errorText } from "../../bridge/errors";
import type { Attachment } from "../../features/chat/types";

export const MAX_PASTED_IMAGE_BYTES = 50 * 1024 * 1024;
const IMAGE_EXTENSIONS = /\.(png|jpe?g|gif|webp)$/i;
const HEIC = /\.(heic|heif)$/i;

export const HEIC_REFUSAL = "HEIC/HEIF images are not supported. Convert this image to PNG, JPEG, GIF, or WebP before attaching it.";

export function attachmentOf(path: string): Attachment {
  const name = path.split(/[\\/]/).filter(Boolean).at(-1) ?? path;
  return { path, name, kind: IMAGE_EXTENSIONS.test(path) ? "image" : "file" };
}

interface KeyState {
  items: Attachment[];
  work: Set<Promise<unknown>>;
  /** Chosen paths whose attachment now points at a durable copy. */
  copies: Map<string, string>;
}

type Notice = (message: string) => void;

export class AttachmentStore {
  #keys = new Map<string, KeyState>();
  #listeners = new Set<() => void>();
  #version = 0;

  subscribe = (listener: () => void): (() => void) => {
    this.#listeners.add(listener);
    return () => void this.#listeners.delete(listener);
  };

  version = (): number => this.#version;

  #state(key: string): KeyState {
    let state = this.#keys.get(key);
    if (!state) {
      state = { items: [], work: new Set(), copies: new Map() };
      this.#keys.set(key, state);
    }
    return state;
  }

  #changed(): void {
    this.#version += 1;
    for (const listener of [...this.#listeners]) listener();
  }

  items(key: string): readonly Attachment[] {
    return this.#keys.get(key)?.items ?? [];
  }

  busy(key: string): boolean {
    return (this.#keys.get(key)?.work.size ?? 0) > 0;
  }

  #track<T>(key: string, work: Promise<T>): Promise<T> {
    const state = this.#state(key);
    state.work.add(work);
    this.#changed();
    const done = () => {
      state.work.delete(work);
      this.#changed();
    };
    work.then(done, done);
    return work;
  }

  /** Resolves once every piece of attachment work of the key has finished. */
  async settled(key: string): Promise<void> {
    for (;;) {
      const work = [...(this.#keys.get(key)?.work ?? [])];
      if (work.length === 0) return;
      await Promise.allSettled(work);
    }
  }

  #add(key: string, attachment: Attachment): boolean {
    const state = this.#state(key);
    const copy = state.copies.get(attachment.path);
    if (state.items.some((item) => item.path === attachment.path || item.path === copy)) return false;
    state.items = [...state.items, attachment];
    this.#changed();
    return true;
  }

  /** Adds chosen or dropped paths at once; images then get a durable copy. */
  addPaths(key: string, paths: readonly string[], notice: Notice): void {
    for (const path of paths) {
      if (HEIC.test(path)) {
        notice(HEIC_REFUSAL);
        continue;
      }
      const attachment = attachmentOf(path);
      if (!this.#add(key, attachment) || attachment.kind !== "image") continue;
      void this.#track(
        key,
        invoke<string>("persist_image_attachment", { path, displayName: attachment.name }).then(
          (durable) => {
            if (typeof durable === "string" && durable !== path) this.#replace(key, path, durable);
          },
          (error: unknown) => notice(`The image was attached from its original location, but Tavrin Zedi could not preserve a durable copy: ${errorText(error, "unknown error")}`),
        ),
      );
    }
  }

  #replace(key: string, from: string, to: string): void {
    const state = this.#state(key);
    if (!state.items.some((item) => item.path === from)) return;
    state.copies.set(from, to);
    if (state.items.some((item) => item.path === to)) state.items = state.items.filter((item) => item.path !== from);
    else state.items = state.items.map((item) => (item.path === from ? { ...item, path: to } : item));
    this.#changed();
  }

  /** Stores pasted pictures and attaches the stored files. */
  pasteImages(key: string, files: readonly File[], notice: Notice): void {
    for (const file of files) {
      if (file.size > MAX_PASTED_IMAGE_BYTES) {
        notice("The pasted image exceeds 50 MB");
        continue;
      }
      const extension = (file.type.split("/")[1] ?? "").toLowerCase() || "png";
      void this.#track(
        key,
        readBase64(file).then(
          (dataBase64) =>
            invoke<string>("save_pasted_image", { dataBase64, extension, displayName: file.name || null }).then(
              (path) => void this.#add(key, { path, name: file.name || attachmentOf(path).name, kind: "image" }),
              (error: unknown) => notice(errorText(error, "Could not save the pasted image")),
            ),
          (error: unknown) => notice(error instanceof Error ? error.message : String(error)),
        ),
      );
    }
  }

  remove(key: string, path: string): void {
    const state = this.#keys.get(key);
    if (!state) return;
    state.items = state.items.filter((item) => item.path !== path);
    for (const [from, to] of state.copies) if (to === path) state.copies.delete(from);
    this.#changed();
  }

  clear(key: string): void {
    const state = this.#keys.get(key);
    if (!state || state.items.length === 0) return;
    state.items = [];
    state.copies.clear();
    this.#changed();
  }
}

/** A file's bytes as Base64, with the three failures worded for the user. */
export function readBase64(file: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onerror = () => reject(new Error("Could not read the pasted image"));
    reader.onabort = () => reject(new Error("Reading the pasted image was cancelled"));
    reader.onload = () => {
      const result = reader.result;
      const comma = typeof result === "string" ? result.indexOf(",") : -1;
      if (typeof result !== "string" || !result.startsWith("data:") || comma < 0) reject(new Error("Could not encode the pasted image"));
      else resolve(result.slice(comma + 1));
    };
    reader.readAsDataURL(file);
  });
}

export const attachmentStore = new AttachmentStore();
