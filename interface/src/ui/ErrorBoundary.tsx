// Keeps a crashing view from taking the whole page with it.
import { Component, useEffect, useRef, type ErrorInfo, type KeyboardEvent, type ReactNode } from "react";
import { humanizeError, reportInterfaceError } from "../bridge/errors";
import { useDialog } from "./dialogs";

export interface ViewErrorBoundaryProps {
  label: string;
  children?: ReactNode;
  onError?: (error: unknown) => unknown;
  resetKey?: unknown;
  showError?: boolean;
  overlay?: boolean;
  onDismiss?: () => void;
  retryable?: boolean;
  onRetry?: () => void;
}

interface State {
  error: unknown;
  failed: boolean;
  resetKey: unknown;
}

export class ViewErrorBoundary extends Component<ViewErrorBoundaryProps, State> {
  state: State = { error: null, failed: false, resetKey: this.props.resetKey };

  static getDerivedStateFromError(error: unknown): Partial<State> {
    return { error, failed: true };
  }

  static getDerivedStateFromProps(props: ViewErrorBoundaryProps, state: State): Partial<State> | null {
    if (props.resetKey !== state.resetKey) return { resetKey: props.resetKey, error: null, failed: false };
    return null;
  }

  componentDidCatch(error: unknown, _info: ErrorInfo): void {
    reportInterfaceError(`The ${this.props.label} view crashed: ${humanizeError(error)}`);
    try {
      Promise.resolve(this.props.onError?.(error)).catch(() => undefined);
    } catch {
      // The callback's own failure must not hide the view's.
    }
  }

  render(): ReactNode {
    if (!this.state.failed) return this.props.children;
    if (this.props.showError === false) return null;
    const block = (
      <ErrorBlock
        label={this.props.label}
        message={humanizeError(this.state.error)}
        retryable={this.props.retryable !== false}
        onRetry={this.props.onRetry ?? (() => this.setState({ error: null, failed: false }))}
        onDismiss={this.props.onDismiss}
      />
    );
    return this.props.overlay ? <ErrorOverlay label={this.props.label}>{block}</ErrorOverlay> : block;
  }
}

function ErrorBlock(props: { label: string; message: string; retryable: boolean; onRetry: () => void; onDismiss?: () => void }) {
  const onKeyDown = (event: KeyboardEvent) => {
    if (event.key === "Escape" && props.onDismiss) {
      event.stopPropagation();
      props.onDismiss();
    }
  };
  return (
    <div className="view-error" role="alert" onKeyDown={onKeyDown}>
      <span className="view-error-icon" aria-hidden="true">!</span>
      <strong>{`The ${props.label} view hit a problem`}</strong>
      <p>{props.message}</p>
      {props.retryable ? null : <p>Restart Tavrin Zedi to reload this view if it keeps failing.</p>}
      {props.retryable ? (
        <button type="button" onClick={props.onRetry}>
          <span aria-hidden="true">↻</span> Reload view
        </button>
      ) : null}
      {props.onDismiss ? (
        <button type="button" onClick={props.onDismiss}>{`Close ${props.label} error`}</button>
      ) : null}
    </div>
  );
}

function ErrorOverlay(props: { label: string; children: ReactNode }) {
  useDialog("error");
  const dialog = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const previous = document.activeElement as HTMLElement | null;
    dialog.current?.focus();
    return () => previous?.focus?.();
  }, []);
  const trapFocus = (event: KeyboardEvent<HTMLDivElement>) => {
    if (event.key !== "Tab" || !dialog.current) return;
    const focusable = dialog.current.querySelectorAll<HTMLElement>("button");
    if (focusable.length === 0) return;
    const first = focusable[0];
    const last = focusable[focusable.length - 1];
    if (event.shiftKey && document.activeElement === first) {
      event.preventDefault();
      last.focus();
    } else if (!event.shiftKey && document.activeElement === last) {
      event.preventDefault();
      first.focus();
    }
  };
  return (
    <div className="view-error-overlay">
      <div ref={dialog} role="dialog" aria-modal="true" aria-label={`${props.label} error`} tabIndex={-1} onKeyDown={trapFocus}>
        {props.children}
      </div>
    </div>
  );
}
