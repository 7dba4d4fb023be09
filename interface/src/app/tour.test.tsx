// @vitest-environment jsdom
import { act, renderHook } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { ThreadsModel } from "../features/chat/threadsModel";
import { useTour } from "./tour";

afterEach(() => vi.useRealTimers());

describe("the tour's open state", () => {
  const threads = { getState: () => ({ projects: [], known: new Map() }) } as unknown as ThreadsModel;

  it("stays mounted 330 ms after completing, then unmounts; reopening starts a new instance", () => {
    vi.useFakeTimers();
    const { result } = renderHook(() => useTour(threads, false));
    expect(result.current.tour).toBeNull();
    act(() => result.current.open());
    const first = result.current.tour!.instance;
    act(() => result.current.complete());
    expect(result.current.tour?.closing).toBe(true);
    act(() => vi.advanceTimersByTime(329));
    expect(result.current.tour).not.toBeNull();
    act(() => vi.advanceTimersByTime(1));
    expect(result.current.tour).toBeNull();
    act(() => result.current.open());
    expect(result.current.tour!.instance).toBeGreaterThan(first);
  });
});
