import { describe, expect, it } from "vitest";
import { callerLocation, frameLocation } from "./log";

describe("frameLocation", () => {
  it.each([
    ["    at loadSettings (tez://localhost/assets/index-a1.js:12:345)", "loadSettings@tez://localhost/assets/index-a1.js:12:345"],
    ["    at async init (tez://localhost/assets/index-a1.js:1:2)", "init@tez://localhost/assets/index-a1.js:1:2"],
    ["    at tez://localhost/assets/index-a1.js:3:4", "<anonymous>@tez://localhost/assets/index-a1.js:3:4"],
    ["loadSettings@tez://localhost/assets/index-a1.js:12:345", "loadSettings@tez://localhost/assets/index-a1.js:12:345"],
    ["@tez://localhost/assets/index-a1.js:12:345", "<anonymous>@tez://localhost/assets/index-a1.js:12:345"],
    ["global code@tez://localhost/assets/index-a1.js:1:9", "<anonymous>@tez://localhost/assets/index-a1.js:1:9"],
    ["[native code]", undefined],
    ["forEach@[native code]", undefined],
    ["", undefined],
  ])("%s", (line, want) => {
    expect(frameLocation(line)).toBe(want);
  });
});

describe("callerLocation", () => {
  it("skips a V8 header line and takes the frame below the level operation", () => {
    const stack = [
      "Error",
      "    at error (tez://localhost/a.js:2:2)",
      "    at saveFile (tez://localhost/a.js:3:3)",
    ].join("\n");
    expect(callerLocation(stack)).toBe("saveFile@tez://localhost/a.js:3:3");
  });

  it("reads WebKit traces, which have no header", () => {
    const stack = ["error@tez://localhost/a.js:2:2", "saveFile@tez://localhost/a.js:3:3"].join("\n");
    expect(callerLocation(stack)).toBe("saveFile@tez://localhost/a.js:3:3");
  });

  it("gives nothing for a short or missing trace", () => {
    expect(callerLocation(undefined)).toBeUndefined();
    expect(callerLocation("error@a.js:2:2")).toBeUndefined();
  });
});
