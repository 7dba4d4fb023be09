// An MCP server asking for information through Codex: a form built from its schema, or an
// address to open. The address opens only when it is safe, and its button names the host.
import { useState } from "react";
import { invoke } from "../../bridge";
import { safeExternalAddress } from "../../base/externalAddress";
import type { PendingApproval } from "../../features/chat/types";
import { elicitationAnswer } from "../../features/approvals/approvals";
import type { SendAnswer } from "./Approvals";

type Json = Record<string, unknown>;
const obj = (value: unknown): Json => (typeof value === "object" && value !== null && !Array.isArray(value) ? (value as Json) : {});

/** A field's first value: its default, else what its control shows (No for a yes/no, the first of a list). */
function initialValue(spec: Json): unknown {
  if (spec.default !== undefined && spec.default !== null) return spec.default;
  if (spec.type === "boolean") return false;
  if (Array.isArray(spec.enum) && spec.enum.length > 0) return String(spec.enum[0]);
  return "";
}

export function ElicitationForm({ approval, send, locked }: { approval: PendingApproval; send: SendAnswer; locked: boolean }) {
  const params = obj(approval.params);
  const urlMode = params.mode === "url";
  const schema = obj(params.requestedSchema);
  const properties = Object.entries(obj(schema.properties));
  const required = new Set(Array.isArray(schema.required) ? schema.required : []);
  const [values, setValues] = useState<Record<string, unknown>>(() => Object.fromEntries(properties.map(([name, spec]) => [name, initialValue(obj(spec))])));
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const address = safeExternalAddress(params.url);

  const answer = async (accept: boolean) => {
    if (busy || locked) return;
    setBusy(true);
    setError(null);
    let content: Record<string, unknown> | null = null;
    if (accept) {
      content = {};
      for (const [name, spec] of properties) {
        const value = values[name];
        const type = obj(spec).type;
        content[name] = (type === "number" || type === "integer") && typeof value === "string" && value.trim() !== "" && Number.isFinite(Number(value)) ? Number(value) : value;
      }
    }
    const failure = await send(approval, elicitationAnswer(content, urlMode));
    setBusy(false);
    if (failure) setError(failure);
  };

  return (
    <div className="elicitation">
      <p>{typeof params.message === "string" && params.message !== "" ? params.message : "An MCP server is requesting information."}</p>
      {address ? (
        <button type="button" onClick={() => void invoke("plugin:opener|open_url", { url: address.url }).catch((failure: unknown) => setError(String(failure)))}>
          {` Open secure request (${address.host})`}
        </button>
      ) : null}
      {urlMode
        ? null
        : properties.map(([name, raw]) => {
            const spec = obj(raw);
            const id = `elicitation-${name}`;
            const label = `${typeof spec.title === "string" && spec.title ? spec.title : name}${required.has(name) ? " *" : ""}`;
            const set = (value: unknown) => setValues((current) => ({ ...current, [name]: value }));
            let field;
            if (spec.type === "boolean") {
              field = (
                <select id={id} value={values[name] === true ? "yes" : "no"} onChange={(event) => set(event.target.value === "yes")}>
                  <option value="no">No</option>
                  <option value="yes">Yes</option>
                </select>
              );
            } else if (Array.isArray(spec.enum)) {
              field = (
                <select id={id} value={String(values[name] ?? "")} onChange={(event) => set(event.target.value)}>
                  {spec.enum.map((option) => (
                    <option key={String(option)} value={String(option)}>
                      {String(option)}
                    </option>
                  ))}
                </select>
              );
            } else {
              const numeric = spec.type === "number" || spec.type === "integer";
              field = <input id={id} type={numeric ? "number" : "text"} value={String(values[name] ?? "")} onChange={(event) => set(event.target.value)} />;
            }
            return (
              <div key={name} className="elicitation-field">
                <label htmlFor={id}>{label}</label>
                {field}
                {typeof spec.description === "string" ? <small>{spec.description}</small> : null}
              </div>
            );
          })}
      {error ? <p role="alert">{error}</p> : null}
      <div className="approval-actions">
        <button type="button" data-deny disabled={busy || locked} onClick={() => void answer(false)}>
          Decline
        </button>
        <button type="button" className="primary" disabled={busy || locked} onClick={() => void answer(true)}>
          {urlMode ? "I’m done" : "Submit"}
        </button>
      </div>
    </div>
  );
}
