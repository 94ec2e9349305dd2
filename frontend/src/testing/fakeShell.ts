// A stand-in for the injected bridge in unit tests: answers commands by name,
// keeps every call, holds key-value store files and delivers events.
type Handler = (args: any) => unknown;

export interface LoggedRecord {
  level: number;
  message: string;
  location?: string;
}

export class FakeShell {
  calls: [string, any][] = [];
  logs: LoggedRecord[] = [];
  /** Store files by name: the data every handle on that name reaches. */
  files = new Map<string, Map<string, unknown>>();
  /** What each store file held at its last save. */
  saved = new Map<string, Record<string, unknown>>();
  private storeRids = new Map<number, string>();
  private listeners = new Map<string, ((e: unknown) => void)[]>();
  private next = 1;
  handlers: Record<string, Handler>;

  constructor(handlers: Record<string, Handler> = {}) {
    this.handlers = { ...this.defaults(), ...handlers };
  }

  private defaults(): Record<string, Handler> {
    const store = (rid: number) => {
      const name = this.storeRids.get(rid);
      if (name === undefined) throw `store resource ${rid} not found`;
      return this.files.get(name)!;
    };
    return {
      "plugin:log|log": (a) => {
        this.logs.push(a);
        return null;
      },
      "plugin:store|load": ({ path }) => {
        if (!this.files.has(path)) this.files.set(path, new Map());
        const rid = this.next++;
        this.storeRids.set(rid, path);
        return rid;
      },
      "plugin:store|get": ({ rid, key }) => {
        const m = store(rid);
        return m.has(key) ? { exists: true, value: m.get(key) } : { exists: false, value: null };
      },
      "plugin:store|set": ({ rid, key, value }) => {
        store(rid).set(key, value);
        return null;
      },
      "plugin:store|delete": ({ rid, key }) => store(rid).delete(key),
      "plugin:store|clear": ({ rid }) => {
        store(rid).clear();
        return null;
      },
      "plugin:store|save": ({ rid }) => {
        this.saved.set(this.storeRids.get(rid)!, Object.fromEntries(store(rid)));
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
    const h = this.handlers[cmd];
    if (!h) throw `Command ${cmd} not found`;
    return h(args);
  };
  channel = () => this.next++;
  closeChannel = () => {};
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

  messages(level?: number): string[] {
    return this.logs.filter((l) => level === undefined || l.level === level).map((l) => l.message);
  }

  /** A store file's current content (what the next save would write). */
  file(name = "settings.json"): Record<string, unknown> {
    return Object.fromEntries(this.files.get(name) ?? new Map());
  }

  seed(name: string, content: Record<string, unknown>): void {
    this.files.set(name, new Map(Object.entries(content)));
  }
}

export function installShell(handlers: Record<string, Handler> = {}): FakeShell {
  const s = new FakeShell(handlers);
  (globalThis as any).window = { __TEZ_SHELL__: s };
  return s;
}

export function removeShell(): void {
  delete (globalThis as any).window;
}

/** Lets pending promise callbacks and Vue's scheduled watchers run. */
export async function settle(rounds = 10): Promise<void> {
  for (let i = 0; i < rounds; i++) await new Promise<void>((r) => setTimeout(r, 0));
}
