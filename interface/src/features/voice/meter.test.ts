import { describe, expect, it } from "vitest";
import { barHeight, LevelMeter, METER_BARS } from "./meter";

describe("the level meter", () => {
  it("smooths the level, adds one wobbling bar per update at most every 55 ms and scrolls left", () => {
    let now = 0;
    const meter = new LevelMeter(() => now);
    expect(meter.bars()).toEqual(new Array(METER_BARS).fill(0));
    expect(meter.push(1)).toBe(true);
    expect(meter.level()).toBeCloseTo(0.55);
    expect(meter.bars().at(-1)).toBeCloseTo(0.55 * (0.72 + 0.28 * Math.abs(Math.sin(1.93))));
    now = 54;
    expect(meter.push(1)).toBe(false);
    expect(meter.level()).toBeCloseTo(0.55);
    now = 109;
    expect(meter.push(0)).toBe(true);
    expect(meter.level()).toBeCloseTo(0.2475);
    const bars = meter.bars();
    expect(bars).toHaveLength(METER_BARS);
    expect(bars.at(-2)).toBeCloseTo(0.55 * (0.72 + 0.28 * Math.abs(Math.sin(1.93))));
    expect(bars.at(-1)).toBeCloseTo(0.2475 * (0.72 + 0.28 * Math.abs(Math.sin(3.86))));
    for (let i = 0; i < METER_BARS; i++) {
      now += 55;
      meter.push(1);
    }
    expect(meter.bars()).toHaveLength(METER_BARS);
    expect(Math.min(...meter.bars())).toBeGreaterThan(0.5);
    meter.reset();
    expect(meter.bars()).toEqual(new Array(METER_BARS).fill(0));
    expect(meter.level()).toBe(0);
    expect(meter.push(0.5)).toBe(true);
  });

  it.each([
    [0, 0.1],
    [0.5, 0.55],
    [1, 1],
    [1.4, 1],
  ])("draws a bar of value %f at %f of the height", (value, height) => {
    expect(barHeight(value)).toBeCloseTo(height);
  });
});
