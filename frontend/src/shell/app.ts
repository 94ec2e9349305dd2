// The app plugin: the package information of the configuration.
import { invoke } from "./core";

/** The product name ("TEZ Helper"). */
export const getName = (): Promise<string> => invoke<string>("plugin:app|name");
/** The application's version ("2.0.4"). */
export const getVersion = (): Promise<string> => invoke<string>("plugin:app|version");
