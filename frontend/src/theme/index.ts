import { createVuetify } from "vuetify";
import * as components from "vuetify/components";
import * as directives from "vuetify/directives";
import { darkColors, darkVariables, lightColors, lightVariables } from "./colors";

export type ThemePreference = "light" | "system" | "dark";

const textField = {
  variant: "outlined",
  color: "primary",
  density: "compact",
  rounded: "lg",
  hideDetails: "auto",
} as const;

export const componentDefaults = {
  VBtn: { rounded: true },
  VBtnToggle: { rounded: "xl" },
  VTextField: { ...textField, autocomplete: "suppress" },
  VNumberInput: { ...textField, autocomplete: "suppress", VBtn: { VIcon: { size: "x-small" } } },
  VTextarea: textField,
  VSelect: textField,
  VDialog: { maxHeight: "95svh", rounded: "xl" },
  VList: { density: "compact", slim: true },
  VNavigationDrawer: { VListItem: { rounded: "lg" } },
  VAlert: { rounded: "lg" },
};

/** The page's one Vuetify instance; `system` follows prefers-color-scheme. */
export function createAppVuetify() {
  return createVuetify({
    components,
    directives,
    icons: { defaultSet: "mdi" },
    defaults: componentDefaults,
    theme: {
      defaultTheme: "system",
      themes: {
        light: { dark: false, colors: lightColors, variables: lightVariables },
        dark: { dark: true, colors: darkColors, variables: darkVariables },
      },
    },
  });
}

export const vuetify = createAppVuetify();

/** Sets the global theme by name; the settings store calls it when `themePreference` changes. */
export function applyThemePreference(name: ThemePreference | string, instance = vuetify): Promise<void> {
  return instance.theme.change(name);
}
