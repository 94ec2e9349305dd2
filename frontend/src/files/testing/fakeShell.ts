import { toBase64 } from "../../shell/plugins/bytes";

// A stand-in for the injected bridge in the files tests: an in-memory data
// folder with the editors' lock files, the key-value store, folder watches,
// the deep-link event and the host commands, each call kept.
type Handler = (args: any) => unknown;

export interface LoggedRecord {
  level: number;
  message: string;
}

interface FakeWatch {
  rid: number;
  folder: string;
  channel: number;
  closed: boolean;
}

const levelNames: Record<number, string> = { 2: "debug", 3: "info", 4: "warn", 5: "error" };

export class FakeShell {
  calls: [string, any][] = [];
  logs: LoggedRecord[] = [];
  /** Store files by name, and what each held at its last save. */
  stores = new Map<string, Map<string, unknown>>();
  saved = new Map<string, Record<string, unknown>>();
  saves = 0;
  /** The data folder: files with their text, and folders. */
  fsFiles = new Map<string, string>();
  fsDirs = new Set<string>();
  /** Files the system refuses to remove (an editor or viewer holds them). */
  held = new Set<string>();
  /** Failures to give for a command, by name (a text, as the host sends). */
  fail = new Map<string, string>();
  watches: FakeWatch[] = [];
  private channels = new Map<number, (m: unknown) => void>();
  private listeners = new Map<string, ((e: unknown) => void)[]>();
  private storeRids = new Map<number, string>();
  private next = 1;
  handlers: Record<string, Handler>;

  constructor(handlers: Record<string, Handler> = {}) {
    this.handlers = { ...this.defaults(), ...handlers };
  }

  // ---- the bridge ----
  invoke = async (cmd: string, args?: any) => {
    this.calls.push([cmd, args]);
    const failure = this.fail.get(cmd);
    if (failure !== undefined) throw failure;
    const h = this.handlers[cmd];
    if (!h) throw `Command ${cmd} not found`;
    return h(args ?? {});
  };
  channel = (onmessage: (m: unknown) => void) => {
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

  // ---- test helpers ----
  emit(event: string, payload: unknown) {
    for (const h of this.listeners.get(event) ?? []) h({ event, id: 1, payload });
  }
  listening(event: string): boolean {
    return (this.listeners.get(event) ?? []).length > 0;
  }
  names(): string[] {
    return this.calls.map(([c]) => c);
  }
  callsOf(cmd: string): any[] {
    return this.calls.filter(([c]) => c === cmd).map(([, a]) => a);
  }
  messages(level?: string): string[] {
    return this.logs.filter((l) => level === undefined || levelNames[l.level] === level).map((l) => l.message);
  }
  addFile(path: string, text = "content") {
    this.fsFiles.set(path, text);
    this.addDir(parent(path));
  }
  addDir(path: string) {
    for (let p = path; p && p !== "/"; p = parent(p)) this.fsDirs.add(p);
  }
  has(path: string): boolean {
    return this.fsFiles.has(path) || this.fsDirs.has(path);
  }
  /** An office editor opens the document: its lock file appears and the file is held. */
  openInEditor(path: string) {
    const name = path.slice(path.lastIndexOf("/") + 1);
    this.addFile(`${parent(path)}/~$${name.length > 2 ? name.slice(2) : name}`, "");
    this.held.add(path);
  }
  closeEditor(path: string) {
    const name = path.slice(path.lastIndexOf("/") + 1);
    this.fsFiles.delete(`${parent(path)}/~$${name.length > 2 ? name.slice(2) : name}`);
    this.held.delete(path);
  }
  lockPathOf(path: string): string {
    const name = path.slice(path.lastIndexOf("/") + 1);
    return `${parent(path)}/~$${name.length > 2 ? name.slice(2) : name}`;
  }
  openWatches(): FakeWatch[] {
    return this.watches.filter((w) => !w.closed);
  }
  /** One gathered event of the watch on a folder. */
  fireWatch(folder: string, paths: string[]) {
    for (const w of this.openWatches().filter((x) => x.folder === folder)) {
      this.channels.get(w.channel)?.({ kind: "modify", paths });
    }
  }
  storedFiles(): any[] | undefined {
    return this.saved.get("files.json")?.checkedOutFiles as any[] | undefined;
  }

  private children(dir: string): { name: string; isDirectory: boolean }[] {
    const out: { name: string; isDirectory: boolean }[] = [];
    for (const d of this.fsDirs) if (parent(d) === dir) out.push({ name: d.slice(dir.length + 1), isDirectory: true });
    for (const f of this.fsFiles.keys()) if (parent(f) === dir) out.push({ name: f.slice(dir.length + 1), isDirectory: false });
    return out;
  }

  private defaults(): Record<string, Handler> {
    const store = (rid: number) => this.stores.get(this.storeRids.get(rid)!)!;
    return {
      "plugin:log|log": (a) => {
        this.logs.push({ level: a.level, message: a.message });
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
        store(rid).set(key, structuredClone(value));
        return null;
      },
      "plugin:store|save": ({ rid }) => {
        this.saves++;
        this.saved.set(this.storeRids.get(rid)!, structuredClone(Object.fromEntries(store(rid))));
        return null;
      },
      "plugin:fs|exists": ({ path }) => this.has(path),
      "plugin:fs|mkdir": ({ path }) => {
        this.addDir(path);
        return null;
      },
      "plugin:fs|read_dir": ({ path }) => {
        if (!this.fsDirs.has(path)) throw `read_dir ${path}: No such file or directory (os error 2)`;
        return this.children(path).map((c) => ({ ...c, isFile: !c.isDirectory, isSymlink: false }));
      },
      "plugin:fs|read_file": ({ path }) => {
        const text = this.fsFiles.get(path);
        if (text === undefined) throw `read_file ${path}: No such file or directory (os error 2)`;
        return toBase64(new TextEncoder().encode(text));
      },
      "plugin:fs|remove": ({ path, options }) => {
        if (this.fsFiles.has(path)) {
          if (this.held.has(path)) throw `remove ${path}: The process cannot access the file (os error 32)`;
          this.fsFiles.delete(path);
          return null;
        }
        if (!this.fsDirs.has(path)) throw `remove ${path}: No such file or directory (os error 2)`;
        const inside = (p: string) => p.startsWith(`${path}/`);
        if (!options?.recursive && this.children(path).length > 0) throw `remove ${path}: Directory not empty (os error 39)`;
        if ([...this.held].some(inside)) throw `remove ${path}: The process cannot access the file (os error 32)`;
        for (const f of [...this.fsFiles.keys()]) if (inside(f)) this.fsFiles.delete(f);
        for (const d of [...this.fsDirs]) if (inside(d)) this.fsDirs.delete(d);
        this.fsDirs.delete(path);
        return null;
      },
      "plugin:fs|watch": ({ paths, onEvent }) => {
        const rid = this.next++;
        this.watches.push({ rid, folder: paths[0], channel: onEvent.id, closed: false });
        return rid;
      },
      "plugin:resources|close": ({ rid }) => {
        const w = this.watches.find((x) => x.rid === rid);
        if (w) w.closed = true;
        return null;
      },
      is_office_locked: ({ path }) => {
        const i = path.lastIndexOf("/");
        const dir = path.slice(0, i);
        const name = [...path.slice(i + 1)];
        const short = name.length > 2 ? name.slice(2).join("") : name.join("");
        return [`~$${short}`, `~$${name.join("")}`, `.~lock.${name.join("")}#`].some((n) => this.has(`${dir}/${n}`));
      },
      open_data_path: () => null,
      reveal_data_path: () => null,
      "plugin:window|show": () => null,
      "plugin:window|set_focus": () => null,
      "plugin:deep-link|get_current": () => null,
    };
  }
}

export function parent(path: string): string {
  const i = path.lastIndexOf("/");
  return i <= 0 ? "/" : path.slice(0, i);
}

export function installShell(handlers: Record<string, Handler> = {}): FakeShell {
  const s = new FakeShell(handlers);
  (globalThis as any).window = { __TEZ_SHELL__: s };
  return s;
}

export function removeShell() {
  delete (globalThis as any).window;
}
