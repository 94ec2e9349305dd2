// The key-value store plugin. Every Store loaded on one file name reaches the
// same data in the host, so modules may each keep their own handle.
import { invoke, shellInUse } from "../core";
import { closeResource } from "../resources";

export interface Lookup<T> {
  exists: boolean;
  value: T | null;
}

export interface LoadOptions {
  setAsideDamaged?: boolean;
}

export class Store {
  private constructor(
    readonly rid: number,
    readonly path: string,
  ) {}

  /**
   * Opens a store file of the application's data folder (a missing file is an
   * empty store). With `setAsideDamaged`, a file that does not parse is moved
   * to a new name by the host and the failure ends in "; kept as {name}".
   */
  static async load(path: string, options?: LoadOptions): Promise<Store> {
    return new Store(await invoke<number>("plugin:store|load", options ? { path, options } : { path }), path);
  }

  /** A handle on a store that is already loaded, or null. */
  static async get(path: string): Promise<Store | null> {
    const rid = await invoke<number | null>("plugin:store|get_store", { path });
    return rid === null ? null : new Store(rid, path);
  }

  /** Whether the key exists, and its value (which may be null). */
  lookup<T>(key: string): Promise<Lookup<T>> {
    return invoke<Lookup<T>>("plugin:store|get", { rid: this.rid, key });
  }

  /** The value, or undefined when the key is absent (null when it holds null). */
  async get<T>(key: string): Promise<T | null | undefined> {
    const r = await this.lookup<T>(key);
    return r.exists ? r.value : undefined;
  }

  set(key: string, value: unknown): Promise<void> {
    return invoke("plugin:store|set", { rid: this.rid, key, value: value === undefined ? null : value });
  }

  /**
   * Changes the list under `key` by its elements' `id`: drops those of
   * `remove`, replaces those of `upsert` in their places and appends the new
   * ones. The host refuses, and changes nothing, when its list would not end
   * with `length` elements or holds one without an id.
   */
  patch(key: string, upsert: readonly unknown[], remove: readonly string[], length: number): Promise<void> {
    return invoke("plugin:store|patch", { rid: this.rid, key, upsert, remove, length });
  }

  /** True when the key was there. */
  delete(key: string): Promise<boolean> {
    return invoke("plugin:store|delete", { rid: this.rid, key });
  }

  clear(): Promise<void> {
    return invoke("plugin:store|clear", { rid: this.rid });
  }

  /** Writes the whole store to its file. */
  save(): Promise<void> {
    return invoke("plugin:store|save", { rid: this.rid });
  }

  /** Drops this handle; the store and other handles stay. */
  close(): Promise<void> {
    return closeResource(this.rid);
  }
}

export const load = Store.load;

/** A handle on `path` opened on first use and kept; a failed open is tried again by the next use. */
export function lazyStore(path: string, options?: LoadOptions): () => Promise<Store> {
  let held: Promise<Store> | null = null;
  return () => {
    if (!held) {
      const p = Store.load(path, options);
      held = p;
      p.catch(() => {
        if (held === p) held = null;
      });
    }
    return held;
  };
}

// Kept per shell object: a handle is the host's for the shell that opened it.
const shared = new WeakMap<object, Map<string, () => Promise<Store>>>();

/**
 * The page's one handle on `path`, opened on first use; a failed open is tried
 * again by the next use. The settings are read at start-up by several stores in
 * turn, and an open of each one's own was one more round trip before the page
 * could show.
 */
export function sharedStore(path: string): () => Promise<Store> {
  return () => {
    const owner = shellInUse();
    let byPath = shared.get(owner);
    if (!byPath) shared.set(owner, (byPath = new Map()));
    let open = byPath.get(path);
    if (!open) byPath.set(path, (open = lazyStore(path)));
    return open();
  };
}
