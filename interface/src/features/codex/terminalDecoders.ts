// Terminal output arrives from the app server in Base64 chunks that may split a character
// between two chunks; one streaming decoder per output keeps such a character whole.

const DECODER_LIMIT = 32;

function bytesOf(base64: string): Uint8Array | null {
  try {
    const binary = atob(base64);
    const bytes = new Uint8Array(binary.length);
    for (let index = 0; index < binary.length; index += 1) bytes[index] = binary.charCodeAt(index);
    return bytes;
  } catch {
    return null;
  }
}

/** Streaming UTF-8 decoders by output key, the least recently used dropped beyond 32. */
export class TerminalDecoders {
  #decoders = new Map<string, TextDecoder>();
  #lenient = new Map<string, TextDecoder>();

  /**
   * The text raw output completes. Output taken as bytes comes in large pieces, so a broken
   * sequence in one shows as U+FFFD (as a terminal shows it) instead of costing the whole piece.
   */
  decodeBytes(key: string, bytes: Uint8Array): string {
    const decoder = this.#lenient.get(key) ?? new TextDecoder("utf-8");
    this.#lenient.delete(key);
    this.#lenient.set(key, decoder);
    while (this.#lenient.size > DECODER_LIMIT) this.#lenient.delete(this.#lenient.keys().next().value as string);
    return decoder.decode(bytes, { stream: true });
  }

  /** The text a chunk completes; nothing for input that is not Base64 or not UTF-8. */
  decode(key: string, base64: string): string {
    const bytes = bytesOf(base64);
    if (bytes === null) return "";
    let decoder = this.#decoders.get(key);
    this.#decoders.delete(key);
    decoder ??= new TextDecoder("utf-8", { fatal: true });
    try {
      const text = decoder.decode(bytes, { stream: true });
      this.#remember(key, decoder);
      return text;
    } catch {
      // The broken sequence is gone; the next chunk starts afresh.
      this.#remember(key, new TextDecoder("utf-8", { fatal: true }));
      return "";
    }
  }

  #remember(key: string, decoder: TextDecoder): void {
    this.#decoders.set(key, decoder);
    while (this.#decoders.size > DECODER_LIMIT) this.#decoders.delete(this.#decoders.keys().next().value as string);
  }
}
