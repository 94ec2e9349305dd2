import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createPinia, setActivePinia } from "pinia";
import { effectScope, nextTick, ref } from "vue";
import { useLogStore, LOG_EVENT } from "../stores/log";
import { parseLogLine, sourceOfTarget, stripAnsi } from "./parse";
import { createPerfTimer } from "./perfTimer";
import * as pageLog from "../shell/log";
import { useFollowScroll, type ScrollBox } from "./useFollowScroll";
import { installShell, removeShell, settle, type FakeShell } from "../testing/fakeShell";

const line = (target: string, message: string, level = "INFO") => `[2026-12-16][07:01:02][${level}][${target}] ${message}`;

describe("log lines", () => {
  it.each([
    ["helper", "system"],
    ["helper::perf", "helper::perf"],
    ["helper::keychain", "helper::keychain"],
    ["webview:saveFile@tez://localhost/assets/index-a1.js:3:4", "app"],
    ["webview", "webview"],
    ["tez_shell::bridge", "runtime"],
    ["WebKit", "runtime"],
    ["Gtk", "runtime"],
    ["helperx", "helperx"],
    ["Helper", "Helper"],
  ])("target %s gives source %s", (target, source) => {
    expect(sourceOfTarget(target)).toBe(source);
    expect(parseLogLine(line(target, "m")).source).toBe(source);
  });

  it("keeps only the first line of a parsed record", () => {
    expect(parseLogLine(line("helper", "first\nsecond\nthird"))).toEqual({ source: "system", message: "first" });
  });

  it("shows a line without the four fields whole, without a source", () => {
    expect(parseLogLine("plain text\nmore")).toEqual({ source: "", message: "plain text\nmore" });
    expect(parseLogLine("[a][b][c] no target")).toEqual({ source: "", message: "[a][b][c] no target" });
  });

  it("removes colour escapes", () => {
    expect(stripAnsi("\u001b[1;31m[ERROR]\u001b[0m x\u009b2K")).toBe("[ERROR] x");
    expect(stripAnsi("\u001b[38;5;208mhot\u001b[m")).toBe("hot");
  });
});

describe("log store", () => {
  let shell: FakeShell;
  beforeEach(() => {
    setActivePinia(createPinia());
    shell = installShell();
  });
  afterEach(removeShell);

  async function started(settings: Record<string, unknown> = {}) {
    shell.seed("settings.json", settings);
    const log = useLogStore();
    await log.init();
    return log;
  }
  const send = (message: string, level: number) => shell.emit(LOG_EVENT, { message, level });

  it("takes records only after init has subscribed", async () => {
    send(line("helper", "early"), 3);
    const log = await started();
    expect(shell.listening(LOG_EVENT)).toBe(1);
    expect(log.entries).toEqual([]);
    send(`\u001b[32m${line("helper", "TEZ Helper started")}\u001b[0m`, 3);
    expect(log.entries).toHaveLength(1);
    expect(log.entries[0]).toMatchObject({ level: "info", message: "TEZ Helper started", source: "system" });
    expect(log.entries[0].timestamp).toMatch(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
  });

  it("keeps the last 500 entries", async () => {
    const log = await started();
    for (let i = 1; i <= 501; i++) send(line("helper", `r${i}`), 3);
    expect(log.entries).toHaveLength(500);
    expect(log.entries[0].message).toBe("r2");
    expect(log.entries.at(-1)!.message).toBe("r501");
  });

  it("counts warnings and errors only while the panel is closed, whatever the level filter", async () => {
    const log = await started();
    await log.setMinLevel("error");
    for (const lv of [5, 4, 3, 2, 1]) send(line("helper", "x"), lv);
    expect(log.unreadErrorCount).toBe(2);
    log.setExpanded(true);
    expect(log.unreadErrorCount).toBe(0);
    send(line("helper", "x"), 5);
    expect(log.unreadErrorCount).toBe(0);
    log.setExpanded(false);
    send(line("helper", "x"), 4);
    expect(log.unreadErrorCount).toBe(1);
    log.clear();
    expect(log.unreadErrorCount).toBe(0);
    expect(log.entries).toEqual([]);
  });

  it("filters on read, losing nothing", async () => {
    const log = await started();
    [5, 4, 3, 2, 1].forEach((lv) => send(line("helper", `l${lv}`), lv));
    const shown = () => log.filteredEntries.map((e) => e.level);
    expect(shown()).toEqual(["error", "warn", "info"]);
    await log.setMinLevel("error");
    expect(shown()).toEqual(["error"]);
    await log.setMinLevel("trace");
    expect(shown()).toEqual(["error", "warn", "info", "debug", "trace"]);
  });

  it("shows a level outside 1 to 5 as info", async () => {
    const log = await started();
    send(line("helper", "a"), 0);
    send(line("helper", "b"), 6);
    expect(log.entries.map((e) => e.level)).toEqual(["info", "info"]);
  });

  it.each([
    [{}, "info", 25],
    [{ logLevel: "debug", logPanelSize: 40 }, "debug", 40],
    [{ logLevel: "verbose", logPanelSize: 10 }, "info", 10],
    [{ logLevel: "", logPanelSize: null }, "info", 25],
    [{ logLevel: "Error" }, "info", 25],
  ])("restores %j", async (settings, level, size) => {
    const log = await started(settings);
    expect(log.minLevel).toBe(level);
    expect(log.panelSize).toBe(size);
  });

  it("persists the level and size, keeping other keys of the file", async () => {
    const log = await started({ serverMode: "staging" });
    await log.setMinLevel("warn");
    await log.setPanelSize(33);
    expect(shell.saved.get("settings.json")).toEqual({ serverMode: "staging", logLevel: "warn", logPanelSize: 33 });
  });

  it("keeps a new value in memory when saving fails", async () => {
    const log = await started();
    shell.on("plugin:store|save", () => {
      throw "disk full";
    });
    await expect(log.setMinLevel("debug")).rejects.toBe("disk full");
    expect(log.minLevel).toBe("debug");
  });

  it("fails init when the subscription fails", async () => {
    shell.listen = async () => {
      throw "Command plugin:event|listen not allowed by ACL";
    };
    shell.seed("settings.json", { logLevel: "warn" });
    const log = useLogStore();
    await expect(log.init()).rejects.toBe("Command plugin:event|listen not allowed by ACL");
    expect(log.minLevel).toBe("warn");
  });
});

describe("perf timer", () => {
  let shell: FakeShell;
  beforeEach(() => {
    shell = installShell();
  });
  afterEach(removeShell);

  it("writes step lines from the last mark and end lines from the start", async () => {
    let now = 1000;
    const t = createPerfTimer("open", () => now);
    now = 1012.5;
    t.mark("handler entry", "since deep-link +3ms");
    now = 1020.4;
    t.mark("download begin");
    now = 1100;
    t.info("opened", "");
    now = 1100.49;
    t.info("done");
    expect(t.total()).toBeCloseTo(100.49);
    await settle(1);
    expect(shell.logs.map((l) => [l.level, l.message])).toEqual([
      [2, "[perf:open] handler entry +13ms (total +13ms) (since deep-link +3ms)"],
      [2, "[perf:open] download begin +8ms (total +20ms)"],
      [3, "[perf:open] opened total 100ms"],
      [3, "[perf:open] done total 100ms"],
    ]);
  });

  it("does not wait for its log calls", () => {
    shell.on("plugin:log|log", () => new Promise(() => {}));
    const t = createPerfTimer("upload");
    expect(t.mark("x")).toBeUndefined();
  });
});

describe("following the end of the list", () => {
  class Box implements ScrollBox {
    scrollTop = 0;
    constructor(
      public scrollHeight: number,
      public clientHeight = 100,
    ) {}
  }

  function setup(rows = 0) {
    const scope = effectScope();
    const el = ref<ScrollBox | null>(new Box(1000));
    const count = ref(rows);
    const open = ref(true);
    const f = scope.run(() => useFollowScroll(el, () => count.value, () => open.value))!;
    return { scope, el, count, open, f, box: () => el.value as Box };
  }
  const flush = async () => {
    await nextTick();
    await nextTick();
  };

  it("starts at top and bottom and tracks the thresholds", () => {
    const { f, box } = setup();
    expect([f.isAtTop.value, f.isAtBottom.value]).toEqual([true, true]);
    box().scrollTop = 3;
    f.onScroll();
    expect(f.isAtTop.value).toBe(true);
    box().scrollTop = 4;
    f.onScroll();
    expect(f.isAtTop.value).toBe(false);
    box().scrollTop = 893; // 7 px from the end
    f.onScroll();
    expect(f.isAtBottom.value).toBe(true);
    box().scrollTop = 892; // 8 px from the end
    f.onScroll();
    expect(f.isAtBottom.value).toBe(false);
  });

  it("stays where the user left it, and follows again within 8 px of the end", async () => {
    const { f, box, count } = setup(10);
    box().scrollTop = 500;
    f.onScroll();
    count.value++;
    box().scrollHeight = 1020;
    await flush();
    expect(box().scrollTop).toBe(500);
    box().scrollTop = 913;
    f.onScroll();
    count.value++;
    box().scrollHeight = 1040;
    await flush();
    expect(box().scrollTop).toBe(1040);
    expect(f.isAtBottom.value).toBe(true);
  });

  it("does not scroll when the number of rows stays the same", async () => {
    const { f, box, count } = setup(500);
    f.scrollToBottom();
    box().scrollTop = 10;
    count.value = 500;
    await flush();
    expect(box().scrollTop).toBe(10);
  });

  it("scrolls to the end when the panel opens, and does nothing without a list", async () => {
    const { f, el, open, box } = setup();
    open.value = false;
    await flush();
    box().scrollTop = 0;
    open.value = true;
    await flush();
    expect(box().scrollTop).toBe(1000);
    el.value = null;
    expect(() => f.scrollToBottom()).not.toThrow();
  });
});

describe("page log", () => {
  afterEach(removeShell);

  it("names the calling code as the location and sends nothing else", async () => {
    const shell = installShell();
    async function saveFile() {
      await pageLog.warn("Upload refused");
    }
    await saveFile();
    const [cmd, args] = shell.calls[0];
    expect(cmd).toBe("plugin:log|log");
    expect(Object.keys(args).sort()).toEqual(["level", "location", "message"]);
    expect(args).toMatchObject({ level: 4, message: "Upload refused" });
    expect(args.location).toMatch(/^saveFile@.+:\d+:\d+$/);
  });

  it("uses the levels 5, 4, 3 and 2", async () => {
    const shell = installShell();
    await pageLog.error("e");
    await pageLog.warn("w");
    await pageLog.info("i");
    await pageLog.debug("d");
    expect(shell.logs.map((l) => l.level)).toEqual([5, 4, 3, 2]);
  });
});
