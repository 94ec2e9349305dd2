import { createVuetify } from "vuetify";
import * as all from "vuetify/components";
import { darkColors, darkVariables, lightColors, lightVariables } from "./colors";

// Only what the pages use, so the one module stays small.
const usedComponents = {
  VAlert: all.VAlert,
  VApp: all.VApp,
  VBadge: all.VBadge,
  VBtn: all.VBtn,
  VBtnToggle: all.VBtnToggle,
  VCard: all.VCard,
  VCardText: all.VCardText,
  VCardTitle: all.VCardTitle,
  VChip: all.VChip,
  VChipGroup: all.VChipGroup,
  VDivider: all.VDivider,
  VExpandTransition: all.VExpandTransition,
  VIcon: all.VIcon,
  VList: all.VList,
  VListItem: all.VListItem,
  VMain: all.VMain,
  VMenu: all.VMenu,
  VNavigationDrawer: all.VNavigationDrawer,
  VNumberInput: all.VNumberInput,
  VProgressCircular: all.VProgressCircular,
  VSkeletonLoader: all.VSkeletonLoader,
  VSnackbarQueue: all.VSnackbarQueue,
  VTable: all.VTable,
  VTextField: all.VTextField,
  VTooltip: all.VTooltip,
};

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
    components: usedComponents,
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

/** Sets an instance's global theme by name ("system" follows prefers-color-scheme). */
export function applyThemePreference(name: ThemePreference | string, instance = vuetify): Promise<void> {
  return instance.theme.change(name);
}
