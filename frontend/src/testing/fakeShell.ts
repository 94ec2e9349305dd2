// A stand-in for the injected bridge in unit tests: answers commands by name,
// keeps every call, holds key-value store files and delivers events and
// channel messages.
export type Handler = (args: any) => unknown;

export interface LoggedRecord {
  level: number;
  message: string;
  location?: string;
}

const levelNames: Record<number, string> = { 2: "debug", 3: "info", 4: "warn", 5: "error" };

export class FakeShell {
  calls: [string, any][] = [];
  logs: LoggedRecord[] = [];
  /** Store files by name: the data every handle on that name reaches. */
  stores = new Map<string, Map<string, unknown>>();
  /** What each store file held at its last save, and how many saves there were. */
  saved = new Map<string, Record<string, unknown>>();
  saves = 0;
  /** Failures to give for a command, by name (a text, as the host sends). */
  fail = new Map<string, string>();
  protected channels = new Map<number, (m: unknown) => void>();
  private storeRids = new Map<number, string>();
  private listeners = new Map<string, ((e: unknown) => void)[]>();
  protected next = 1;
  handlers: Record<string, Handler>;

  constructor(handlers: Record<string, Handler> = {}) {
    this.handlers = { ...this.defaults(), ...handlers };
  }

  protected defaults(): Record<string, Handler> {
    const store = (rid: number) => {
      const name = this.storeRids.get(rid);
      if (name === undefined) throw `store resource ${rid} not found`;
      return this.stores.get(name)!;
    };
    return {
      "plugin:log|log": (a) => {
        this.logs.push(a);
        return null;
      },
      "plugin:store|load": ({ path }) => {
        if (!this.stores.has(path)) this.stores.set(path, new Map());
        const rid = this.next++;
        this.storeRids.set(rid, path);
        return rid;
      },
      "plugin:store|get": ({ rid, key }) => {
        const m = store(rid);
        return m.has(key) ? { exists: true, value: m.get(key) } : { exists: false, value: null };
      },
      "plugin:store|set": ({ rid, key, value }) => {
        // Cloned, as the bridge's serialisation would.
        store(rid).set(key, structuredClone(value));
        return null;
      },
      "plugin:store|patch": ({ rid, key, upsert, remove, length }) => {
        const list = store(rid).get(key);
        const idOf = (e: unknown) => (typeof e === "object" && e !== null ? (e as { id?: unknown }).id : undefined);
        if (!Array.isArray(list) || list.some((e) => typeof idOf(e) !== "string")) throw `patch: ${key} holds no list`;
        const gone = new Set<string>(remove);
        const next = list.filter((e) => !gone.has(idOf(e) as string));
        // Through JSON, as the bridge carries it.
        for (const e of JSON.parse(JSON.stringify(upsert)) as unknown[]) {
          const at = next.findIndex((x) => idOf(x) === idOf(e));
          if (at >= 0) next[at] = e;
          else next.push(e);
        }
        if (next.length !== length) throw `patch: ${key} would hold ${next.length} elements, not ${length}`;
        store(rid).set(key, next);
        return null;
      },
      "plugin:store|delete": ({ rid, key }) => store(rid).delete(key),
      "plugin:store|clear": ({ rid }) => {
        store(rid).clear();
        return null;
      },
      "plugin:store|save": ({ rid }) => {
        this.saves++;
        this.saved.set(this.storeRids.get(rid)!, structuredClone(Object.fromEntries(store(rid))));
        return null;
      },
      "plugin:window|unminimize": () => null,
      "plugin:window|show": () => null,
      "plugin:window|set_focus": () => null,
    };
  }

  on(cmd: string, h: Handler): this {
    this.handlers[cmd] = h;
    return this;
  }

  invoke = async (cmd: string, args?: any): Promise<unknown> => {
    this.calls.push([cmd, args]);
    const failure = this.fail.get(cmd);
    if (failure !== undefined) throw failure;
    const h = this.handlers[cmd];
    if (!h) throw `Command ${cmd} not found`;
    return h(args ?? {});
  };
  channel = (onmessage: (m: unknown) => void = () => {}) => {
    const id = this.next++;
    this.channels.set(id, onmessage);
    return id;
  };
  closeChannel = (id: number) => {
    this.channels.delete(id);
  };
  listen = async (event: string, handler: (e: unknown) => void) => {
    const list = this.listeners.get(event) ?? [];
    list.push(handler);
    this.listeners.set(event, list);
    return async () => {};
  };

  emit(event: string, payload: unknown): void {
    for (const h of this.listeners.get(event) ?? []) h({ event, id: 0, payload });
  }

  listening(event: string): number {
    return this.listeners.get(event)?.length ?? 0;
  }

  names(): string[] {
    return this.calls.map(([c]) => c);
  }

  callsOf(cmd: string): any[] {
    return this.calls.filter(([c]) => c === cmd).map(([, a]) => a);
  }

  /** Logged messages, of one level when given by number or name. */
  messages(level?: number | string): string[] {
    return this.logs
      .filter((l) => level === undefined || l.level === level || levelNames[l.level] === level)
      .map((l) => l.message);
  }

  /** A store file's current content (what the next save would write). */
  file(name = "settings.json"): Record<string, unknown> {
    return Object.fromEntries(this.stores.get(name) ?? new Map());
  }

  seed(name: string, content: Record<string, unknown>): void {
    this.stores.set(name, new Map(Object.entries(content)));
  }
}

/** Makes `shell` the page's bridge. */
export function installAs<T extends FakeShell>(shell: T): T {
  (globalThis as any).window = { __TEZ_SHELL__: shell };
  return shell;
}

export function installShell(handlers: Record<string, Handler> = {}): FakeShell {
  return installAs(new FakeShell(handlers));
}

export function removeShell(): void {
  delete (globalThis as any).window;
}

/** Lets pending promise callbacks and Vue's scheduled watchers run. */
export async function settle(rounds = 10): Promise<void> {
  for (let i = 0; i < rounds; i++) await new Promise<void>((r) => setTimeout(r, 0));
}
