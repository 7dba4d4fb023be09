// What the main pane shows when no thread is open: where to start.
import type { ThreadsModel } from "../../features/chat/threadsModel";

export interface WelcomeProps {
  threads: ThreadsModel;
  notify: (text: string | null) => void;
}

export function Welcome({ threads, notify }: WelcomeProps) {
  const workspace = threads.selectedWorkspace();
  return (
    <section className="welcome" aria-label="Welcome">
      <div className="welcome-card">
        <img src="/tavrin-zedi-glyph.svg" alt="" className="welcome-glyph" />
        <h1>Tavrin Zedi</h1>
        <p className="welcome-lead">Put AI coding agents to work on your projects, with you in charge.</p>
        <div className="welcome-actions">
          <button type="button" className="welcome-action" onClick={() => void threads.addProject().catch((error: unknown) => notify(String(error)))}>
            <span className="welcome-action-icon folder-icon" aria-hidden="true" />
            <span className="welcome-action-title">Open a folder</span>
            <span className="welcome-action-text">Work on a project with an agent that reads and edits its files.</span>
          </button>
          <button type="button" className="welcome-action" onClick={() => threads.selectChat()}>
            <span className="welcome-action-icon chat-icon" aria-hidden="true" />
            <span className="welcome-action-title">Normal chat</span>
            <span className="welcome-action-text">Ask a model anything, without a project folder.</span>
          </button>
        </div>
        {workspace ? (
          <p className="welcome-hint">
            {workspace.isChat ? "Your chats" : `Threads of ${workspace.name}`} are listed in the sidebar. Open one to continue where you left off.
          </p>
        ) : null}
      </div>
    </section>
  );
}
