/** The start-up surface that "/bootstrap.js" creates. */
export interface StartupSurface {
  stage(name: string): void;
  failed(): boolean;
  fail(stage?: string): void;
  ready(): void;
  registerNotifier(notifier: (command: string, stage?: string) => void): void;
}
