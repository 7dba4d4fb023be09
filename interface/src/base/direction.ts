// Characters that reorder the text around them on screen. In a command, a tool input or a file
// name they are shown by their code, so what the user reads is the order in which it runs and
// one name cannot pose as another.
const DIRECTION_CONTROLS = /[\u061C\u200E\u200F\u202A-\u202E\u2066-\u2069]/g;

/** The text with every direction control written as "<U+XXXX>". */
export function inRunOrder(text: string): string {
  return text.replace(DIRECTION_CONTROLS, (char) => `<U+${char.charCodeAt(0).toString(16).toUpperCase().padStart(4, "0")}>`);
}
