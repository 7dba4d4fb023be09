import { describe, expect, it } from "vitest";
import { deliveryTimeText, INVALID_TIME, missedText, NO_SUCH_DATE, PAST_TIME, pickedTime, pickerFields, quickChoices, REPEATED_TIME, SKIPPED_TIME } from "./picker";

const BERLIN = "Europe/Berlin";
// 2026-03-20 12:00 in Berlin (CET, UTC+1).
const NOW = Date.UTC(2026, 2, 20, 11, 0);

describe("the delivery-time picker in Europe/Berlin", () => {
  it.each<[string, string, string, string | number]>([
    ["an ordinary time", "2026-03-21", "08:15", Date.UTC(2026, 2, 21, 7, 15)],
    ["summer time", "2026-07-01", "08:15", Date.UTC(2026, 6, 1, 6, 15)],
    ["the hour skipped in spring", "2026-03-29", "02:30", SKIPPED_TIME],
    ["the hour repeated in autumn", "2026-10-25", "02:30", REPEATED_TIME],
    ["just after the repeated hour", "2026-10-25", "03:00", Date.UTC(2026, 9, 25, 2, 0)],
    ["a day February never has", "2026-02-30", "10:00", NO_SUCH_DATE],
    ["a leap day that exists", "2028-02-29", "10:00", Date.UTC(2028, 1, 29, 9, 0)],
    ["a past time", "2026-03-20", "11:59", PAST_TIME],
    ["now itself", "2026-03-20", "12:00", PAST_TIME],
    ["month 13", "2026-13-01", "10:00", INVALID_TIME],
    ["hour 24", "2026-03-21", "24:00", INVALID_TIME],
    ["one-digit fields", "2026-3-21", "9:00", INVALID_TIME],
    ["text", "tomorrow", "09:00", INVALID_TIME],
  ])("%s", (_name, date, time, expected) => {
    const picked = pickedTime(date, time, NOW, BERLIN);
    if (typeof expected === "number") expect(picked).toEqual({ ok: true, at: expected });
    else expect(picked).toEqual({ ok: false, error: expected });
  });

  it("offers \"In 1 hour\" and \"Tomorrow 9:00\", across the night the clocks change", () => {
    // 2026-03-28 20:00 CET; tomorrow 09:00 is already summer time.
    const evening = Date.UTC(2026, 2, 28, 19, 0);
    expect(quickChoices(evening, BERLIN)).toEqual([
      { label: "In 1 hour", at: evening + 3_600_000 },
      { label: "Tomorrow 9:00", at: Date.UTC(2026, 2, 29, 7, 0) },
    ]);
    expect(pickerFields(Date.UTC(2026, 2, 29, 7, 0), BERLIN)).toEqual({ date: "2026-03-29", time: "09:00" });
  });

  it("shows times relative to today with the zone's short name", () => {
    expect(deliveryTimeText(Date.UTC(2026, 2, 20, 16, 5), NOW, BERLIN, "en-US")).toBe("Today 17:05 GMT+1");
    expect(deliveryTimeText(Date.UTC(2026, 2, 21, 8, 0), NOW, BERLIN, "en-US")).toBe("Tomorrow 09:00 GMT+1");
    expect(deliveryTimeText(Date.UTC(2026, 2, 19, 8, 0), NOW, BERLIN, "en-US")).toBe("Yesterday 09:00 GMT+1");
    expect(deliveryTimeText(Date.UTC(2026, 6, 1, 6, 15), NOW, BERLIN, "en-US")).toBe("Wed, Jul 1 08:15 GMT+2");
    expect(deliveryTimeText(Date.UTC(2027, 0, 4, 8, 0), NOW, BERLIN, "en-US")).toBe("Mon, Jan 4, 2027 09:00 GMT+1");
    expect(missedText(Date.UTC(2026, 2, 20, 10, 0), NOW, "Queue it now", BERLIN)).toMatch(/^Missed Today 11:00 \S+ — not sent automatically\. Queue it now, reschedule, or remove it\.$/);
  });
});
