import { useCallback, useRef, useState, type MutableRefObject } from "react";
import { readStoredValue, writeStoredValue } from "./store";

export interface StoredStateOptions<T> {
  init?: (read: () => T) => T;
  serialize?: (value: T) => unknown;
}

/** A view's value kept under a "zelk." key: read once, written on every change. */
export function useStoredState<T>(key: string, fallback: T, options: StoredStateOptions<T> = {}): [T, (next: T | ((current: T) => T)) => void, MutableRefObject<T>] {
  const [value, setValue] = useState<T>(() => {
    const read = () => readStoredValue<T>(key, fallback);
    return options.init ? options.init(read) : read();
  });
  const current = useRef(value);
  const serialize = options.serialize;
  const set = useCallback(
    (next: T | ((current: T) => T)) => {
      const resolved = typeof next === "function" ? (next as (current: T) => T)(current.current) : next;
      if (Object.is(resolved, current.current)) return;
      current.current = resolved;
      setValue(resolved);
      writeStoredValue(key, serialize ? serialize(resolved) : resolved);
    },
    [key, serialize],
  );
  return [value, set, current];
}
