// The delivery-time popover: a local date and time, or a quick choice, checked before it is taken.
import { useState } from "react";
import { nextWholeMinute, pickedTime, pickerFields, quickChoices } from "../../features/queue/picker";

export interface SchedulePickerProps {
  title: string;
  confirmLabel: string;
  /** Takes the chosen time; answers the refusal's sentence, or null when it was taken. */
  onPick(at: number): string | null;
  onCancel(): void;
}

export function SchedulePicker({ title, confirmLabel, onPick, onCancel }: SchedulePickerProps) {
  const [initial] = useState(() => pickerFields(nextWholeMinute(Date.now(), 60 * 60_000)));
  const [date, setDate] = useState(initial.date);
  const [time, setTime] = useState(initial.time);
  const [error, setError] = useState<string | null>(null);
  const take = (at: number) => setError(onPick(at));
  const confirm = () => {
    const picked = pickedTime(date, time, Date.now());
    if (!picked.ok) setError(picked.error);
    else take(picked.at);
  };
  return (
    <div className="schedule-picker" role="dialog" aria-label={title} onKeyDown={(event) => event.key === "Escape" && onCancel()}>
      <h3 className="schedule-picker-title">{title}</h3>
      <div className="schedule-picker-fields">
        <label>
          Date
          <input type="date" value={date} onChange={(event) => setDate(event.target.value)} />
        </label>
        <label>
          Time
          <input type="time" value={time} onChange={(event) => setTime(event.target.value)} />
        </label>
      </div>
      <div className="schedule-picker-quick">
        {quickChoices(Date.now()).map((choice) => (
          <button key={choice.label} type="button" className="composer-button" onClick={() => take(choice.at)}>
            {choice.label}
          </button>
        ))}
      </div>
      {error ? <p className="schedule-picker-error" role="alert">{error}</p> : null}
      <div className="schedule-picker-actions">
        <button type="button" className="composer-button" onClick={onCancel}>
          Cancel
        </button>
        <button type="button" className="composer-button composer-send" onClick={confirm}>
          {confirmLabel}
        </button>
      </div>
    </div>
  );
}
