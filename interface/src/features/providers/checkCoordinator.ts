// Coordination of one provider's connection checks: every check carries a request number and
// only the newest one may write its answer.

export type CheckMode = "own" | "join";

export type CheckRun<T> = (request: number, force: boolean) => Promise<T>;

export class CheckCoordinator<T> {
  #counter = 0;
  #pending: Promise<T> | null = null;
  #followUp: { promise: Promise<T>; force: boolean } | null = null;

  /** True while no newer check has started since `request`. */
  isCurrent(request: number): boolean {
    return request === this.#counter;
  }

  /** Voids every check started so far (their answers are dropped). */
  invalidate(): void {
    this.#counter += 1;
  }

  get pending(): boolean {
    return this.#pending !== null;
  }

  /**
   * "own" always starts a new check and voids older ones. "join" shares the pending check;
   * a forced join instead queues one follow-up after it, which later forced joins share.
   */
  run(mode: CheckMode, check: CheckRun<T>, force = false): Promise<T> {
    if (mode === "join" && this.#pending) {
      if (!force) return this.#followUp?.promise ?? this.#pending;
      if (this.#followUp) {
        this.#followUp.force = true;
        return this.#followUp.promise;
      }
      const after = this.#pending;
      const followUp: { promise: Promise<T>; force: boolean } = { promise: Promise.resolve() as unknown as Promise<T>, force };
      followUp.promise = after.then(
        () => undefined,
        () => undefined,
      ).then(() => {
        if (this.#followUp === followUp) this.#followUp = null;
        return this.#start(check, followUp.force);
      });
      this.#followUp = followUp;
      return followUp.promise;
    }
    return this.#start(check, force);
  }

  #start(check: CheckRun<T>, force: boolean): Promise<T> {
    this.#counter += 1;
    const request = this.#counter;
    const promise = check(request, force).finally(() => {
      if (this.#pending === promise) this.#pending = null;
    });
    this.#pending = promise;
    return promise;
  }
}
