// The resources plugin: ends something the host keeps for the page (a file watch, a fetch).
import { invoke } from "./core";

export const closeResource = (rid: number): Promise<void> => invoke<void>("plugin:resources|close", { rid });
