declare module "*.vue" {
  import type { DefineComponent } from "vue";
  const component: DefineComponent<object, object, unknown>;
  export default component;
}

/** The legacy vault's pass phrase (build setting TEZ_VAULT_PASSPHRASE). */
declare const __TEZ_VAULT_PASSPHRASE__: string;
/** The service hosts' parent domain, with a leading dot (build setting SERVICE_DOMAIN_SUFFIX). */
declare const __TEZ_SERVICE_DOMAIN__: string;
