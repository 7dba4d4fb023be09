// A text area whose known skill mentions are highlighted in place: a layer behind the
// transparent text draws the same text with each "@name" marked, scrolled with it.
import { forwardRef, useMemo, useRef, type TextareaHTMLAttributes } from "react";
import { mentionRanges } from "../../features/skills/highlight";

type FieldProps = Omit<TextareaHTMLAttributes<HTMLTextAreaElement>, "value"> & { value: string; names: readonly string[] };

export const MentionField = forwardRef<HTMLTextAreaElement, FieldProps>(function MentionField({ value, names, className, onScroll, ...rest }, given) {
  const backdrop = useRef<HTMLDivElement>(null);
  const known = useMemo(() => new Set(names.map((name) => name.toLowerCase())), [names]);
  const pieces = useMemo(() => {
    const out: Array<{ text: string; mention: boolean }> = [];
    let at = 0;
    for (const range of mentionRanges(value, known)) {
      if (range.start > at) out.push({ text: value.slice(at, range.start), mention: false });
      out.push({ text: value.slice(range.start, range.end), mention: true });
      at = range.end;
    }
    // A final line break needs a character after it to take up its line.
    out.push({ text: `${value.slice(at)}\u200b`, mention: false });
    return out;
  }, [value, known]);
  return (
    <div className={`mention-field ${className ?? ""}`}>
      <div ref={backdrop} className="mention-field-backdrop" aria-hidden="true">
        {pieces.map((piece, index) => (piece.mention ? <mark key={index} className="mention-field-mark">{piece.text}</mark> : <span key={index}>{piece.text}</span>))}
      </div>
      <textarea
        {...rest}
        ref={given}
        className="mention-field-input"
        value={value}
        onScroll={(event) => {
          if (backdrop.current) {
            backdrop.current.scrollTop = event.currentTarget.scrollTop;
            backdrop.current.scrollLeft = event.currentTarget.scrollLeft;
          }
          onScroll?.(event);
        }}
      />
    </div>
  );
});
