// Build-time settings of the service's hosts. __TEZ_SERVICE_DOMAIN__ carries a
// leading dot (".example.com"), the same value as the host's transfer allow-list.
const suffix: string = __TEZ_SERVICE_DOMAIN__;

/** The service's domain, without the leading dot. */
export const serviceDomain = suffix.replace(/^\./, "");
/** Host of the live service. */
export const liveApiHost = `api.${serviceDomain}`;
/** Host of the staging service. */
export const stagingApiHost = `api-staging.${serviceDomain}`;
