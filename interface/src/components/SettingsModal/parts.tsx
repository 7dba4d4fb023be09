// Building blocks shared by the settings panes: sections, rows, switches and choice lists.
import { useId, type ReactNode } from "react";

export function Section({ title, description, children, id }: { title: string; description?: ReactNode; children: ReactNode; id?: string }) {
  return (
    <section className="settings-section" id={id}>
      <h3 className="settings-section-title">{title}</h3>
      {description ? <p className="settings-section-description">{description}</p> : null}
      <div className="settings-section-body">{children}</div>
    </section>
  );
}

/** One labelled row: title and description on the left, its control on the right. */
export function Row({ title, description, control, children, id }: { title: string; description?: ReactNode; control?: ReactNode; children?: ReactNode; id?: string }) {
  return (
    <div className="settings-row" id={id}>
      <div className="settings-row-head">
        <div className="settings-row-text">
          <div className="settings-row-title">{title}</div>
          {description ? <div className="settings-row-description">{description}</div> : null}
        </div>
        {control ? <div className="settings-row-control">{control}</div> : null}
      </div>
      {children ? <div className="settings-row-body">{children}</div> : null}
    </div>
  );
}

export function Switch({ checked, onChange, label, disabled }: { checked: boolean; onChange(checked: boolean): void; label: string; disabled?: boolean }) {
  return (
    <button type="button" role="switch" aria-checked={checked} aria-label={label} className="settings-switch" disabled={disabled} onClick={() => onChange(!checked)}>
      <span className="settings-switch-knob" />
    </button>
  );
}

export interface Choice<T extends string | number | null> {
  value: T;
  label: string;
  detail?: string;
  /** A small picture before the label (a provider's mark). */
  icon?: ReactNode;
}

/** A set of radio buttons drawn as small cards. */
export function Choices<T extends string | number | null>({ label, value, choices, onChange, disabled }: { label: string; value: T; choices: ReadonlyArray<Choice<T>>; onChange(value: T): void; disabled?: boolean }) {
  const name = useId();
  return (
    <div className="settings-choices" role="radiogroup" aria-label={label}>
      {choices.map((choice) => (
        <label key={String(choice.value)} className={`settings-choice${choice.value === value ? " selected" : ""}`}>
          <input type="radio" name={name} checked={choice.value === value} disabled={disabled} onChange={() => onChange(choice.value)} />
          <span className="settings-choice-label">
            {choice.icon}
            {choice.label}
          </span>
          {choice.detail ? <span className="settings-choice-detail">{choice.detail}</span> : null}
        </label>
      ))}
    </div>
  );
}

export function Status({ tone = "info", children }: { tone?: "info" | "error" | "success"; children: ReactNode }) {
  return (
    <p className={`settings-status ${tone}`} role={tone === "error" ? "alert" : "status"}>
      {children}
    </p>
  );
}
