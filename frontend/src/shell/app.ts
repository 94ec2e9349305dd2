// The app plugin: the package information of the configuration.
import { invoke } from "./core";

/** The product name ("TEZ Helper"). */
export const getName = (): Promise<string> => invoke<string>("plugin:app|name");
/** The application's version ("2.0.4"). */
export const getVersion = (): Promise<string> => invoke<string>("plugin:app|version");
/** The application identifier ("com.korvash.tez-helper"). */
export const getIdentifier = (): Promise<string> => invoke<string>("plugin:app|identifier");
/** The shell's own version. */
export const getShellVersion = (): Promise<string> => invoke<string>("plugin:app|shell_version");
/** The package format the program was installed from, or null when unknown. */
export const getBundleType = (): Promise<string | null> => invoke<string | null>("plugin:app|bundle_type");
