import { describe, expect, it, vi } from "vitest";
import {
  KEYS_WAIT_MS,
  UPDATE_CHECK_INTERVAL_MS,
  lastFileGone,
  reportComponentError,
  reportUnhandledRejection,
  runStartupSequence,
  type StartupDeps,
} from "./startup";

function setup(
  opts: { coldLink?: boolean; days?: number; fileCount?: number; failAt?: string; keys?: Promise<void> } = {},
) {
  const events: string[] = [];
  const step = (name: string) => async () => {
    events.push(name);
    if (opts.failAt === name) throw new Error(`${name} broke`);
  };
  let timer: { tick: () => void; ms: number } | undefined;
  const statusAsked: string[][] = [];
  const deps: StartupDeps = {
    logStore: { init: step("log.init") },
    appStore: {
      init: step("app.init"),
      keysLoaded: async () => {
        await opts.keys;
        events.push("keys");
      },
      cleanupThresholdDays: opts.days ?? 5,
      holdDataDir: async (work) => {
        events.push("hold");
        return work();
      },
    },
    filesStore: {
      init: step("files.init"),
      fileCount: opts.fileCount ?? 2,
      reconcileStoreWithDisk: step("reconcile"),
      startLockWatchers: step("lockWatchers"),
      handleEditRequest: async (r: never) => {
        events.push(`handle:${String(r)}`);
      },
      cleanupOldFiles: async (days: number) => {
        events.push(`cleanup:${days}`);
      },
    },
    checkForUpdate: async (o) => {
      events.push(`check:${o.silent}`);
    },
    hasColdStartDeepLink: async () => {
      events.push("cold?");
      return opts.coldLink ?? false;
    },
    // Recorded apart, with what had run before it: the steps' own order stays as it was.
    askKeyStoreStatus: () => statusAsked.push([...events]),
    subscribeDeepLinks: async () => {
      events.push("subscribe");
      return {
        start: async (handler) => {
          events.push("listen");
          if (opts.coldLink) await handler("link" as never);
        },
      };
    },
    info: async (m) => {
      events.push(`info:${m}`);
    },
    setReady: () => events.push("ready"),
    startUpdateTimer: (tick, ms) => {
      events.push("timer");
      timer = { tick, ms };
    },
  };
  return { deps, events, statusAsked, timer: () => timer };
}

describe("start-up sequence", () => {
  it("without a link: fixed order, silent check before the listener, clean-up last", async () => {
    const { deps, events, timer } = setup();
    await runStartupSequence(deps);
    expect(events).toEqual([
      "subscribe",
      "cold?",
      "log.init",
      "app.init",
      "info:Settings loaded",
      "files.init",
      "info:File store loaded (2 checked-out files)",
      "reconcile",
      "lockWatchers",
      "keys",
      "ready",
      "check:true",
      "timer",
      "listen",
      "info:Deep link listener started",
      "cleanup:5",
      "info:Startup cleanup complete",
    ]);
    expect(timer()?.ms).toBe(UPDATE_CHECK_INTERVAL_MS);
    expect(UPDATE_CHECK_INTERVAL_MS).toBe(21_600_000);
  });

  it("asks for the key stores' status once, before the log store's init, with or without a link", async () => {
    for (const coldLink of [false, true]) {
      const { deps, statusAsked } = setup({ coldLink });
      await runStartupSequence(deps);
      expect(statusAsked).toEqual([["subscribe", "cold?"]]);
    }
  });

  it("shows the page only once the keys are in, so that its first state is the right one", async () => {
    let keysIn!: () => void;
    const { deps, events } = setup({ keys: new Promise<void>((r) => (keysIn = r)) });
    const run = runStartupSequence(deps);
    await vi.waitFor(() => expect(events).toContain("lockWatchers"));
    await new Promise((r) => setTimeout(r, 10));
    expect(events).not.toContain("ready");
    keysIn();
    await run;
    expect(events.indexOf("ready")).toBe(events.indexOf("keys") + 1);
  });

  it("shows the page without the keys when they take longer than the wait", async () => {
    vi.useFakeTimers();
    try {
      const { deps, events } = setup({ keys: new Promise<void>(() => {}) });
      const run = runStartupSequence(deps);
      await vi.advanceTimersByTimeAsync(KEYS_WAIT_MS - 1);
      expect(events).toContain("lockWatchers");
      expect(events).not.toContain("ready");
      await vi.advanceTimersByTimeAsync(1);
      await run;
      expect(events).toContain("ready");
      expect(events).not.toContain("keys");
    } finally {
      vi.useRealTimers();
    }
  });

  it("the timer's tick is a silent check", async () => {
    const { deps, events, timer } = setup();
    await runStartupSequence(deps);
    events.length = 0;
    timer()!.tick();
    expect(events).toEqual(["check:true"]);
  });

  it("with a link: no check, the link handled before the listener line and the clean-up", async () => {
    const { deps, events } = setup({ coldLink: true });
    await runStartupSequence(deps);
    const tail = events.slice(events.indexOf("ready"));
    expect(tail).toEqual([
      "ready",
      "info:Skipping update check — handling cold-start deep link",
      "timer",
      "listen",
      "hold",
      "handle:link",
      "info:Deep link listener started",
      "cleanup:5",
      "info:Startup cleanup complete",
    ]);
    expect(events.some((e) => e.startsWith("check:"))).toBe(false);
  });

  it.each([0, -1])("a threshold of %d runs no clean-up and logs nothing of it", async (days) => {
    const { deps, events } = setup({ days });
    await runStartupSequence(deps);
    expect(events.at(-1)).toBe("info:Deep link listener started");
  });

  it("a failing step ends the sequence there, before the page is shown", async () => {
    const { deps, events } = setup({ failAt: "files.init" });
    await expect(runStartupSequence(deps)).rejects.toThrow("files.init broke");
    expect(events).not.toContain("ready");
    expect(events.at(-1)).toBe("files.init");
  });

  it("a failing log store init runs no further step", async () => {
    const { deps, events } = setup({ failAt: "log.init" });
    await expect(runStartupSequence(deps)).rejects.toThrow();
    expect(events).toEqual(["subscribe", "cold?", "log.init"]);
  });
});

describe("last file gone", () => {
  it.each([
    [0, 1, true],
    [0, 3, true],
    [1, 2, false],
    [2, 1, false],
    [0, 0, false],
    [0, undefined, false],
  ])("count %d after %s: %s", (count, before, expected) => {
    expect(lastFileGone(count, before)).toBe(expected);
  });
});

describe("error reporting", () => {
  const reporting = () => {
    const calls: string[] = [];
    return {
      calls,
      r: {
        toUserMessage: (v: unknown) => (v instanceof Error ? v.message : String(v)),
        logError: vi.fn(async (m: string) => {
          calls.push(`log:${m}`);
        }),
        showError: vi.fn(async (m: string) => {
          calls.push(`dialog:${m}`);
        }),
      },
    };
  };

  it("a component error shows one dialog and writes no rejection line", async () => {
    const { r, calls } = reporting();
    await reportComponentError(r, new Error("boom"));
    expect(calls).toEqual(["dialog:Unexpected error: boom"]);
  });

  it("an unhandled rejection is logged before the dialog", async () => {
    const { r, calls } = reporting();
    await reportUnhandledRejection(r, "KEYCHAIN_FAILED::x");
    expect(calls).toEqual(["log:Unhandled rejection: KEYCHAIN_FAILED::x", "dialog:Unexpected error: KEYCHAIN_FAILED::x"]);
  });

  it("a failing log or dialog does not reject, so reporting never reports itself", async () => {
    const { r } = reporting();
    r.logError.mockRejectedValueOnce(new Error("log down"));
    r.showError.mockRejectedValueOnce(new Error("dialog down"));
    await expect(reportUnhandledRejection(r, "x")).resolves.toBeUndefined();
    expect(r.showError).toHaveBeenCalledWith("Unexpected error: x");
  });
});
