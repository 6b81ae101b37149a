// Checks Kubernetes manifests against the Kubernetes API's schema (the models of the kubernetes-models
// package, generated from the API's OpenAPI definitions), without a cluster: every document of every file
// given must be an object of a known kind that its schema accepts. Then checks what the agent's own
// manifests must keep for a stop to let a job finish and for the probes to reach the agent. Prints each
// check and the count. Usage: node check.mjs MANIFEST.yaml...
import { readFileSync } from "node:fs";
import { basename } from "node:path";
import { parseAllDocuments } from "yaml";

let passes = 0;
let failures = 0;
function check(what, ok, detail = "") {
  console.log(`${ok ? "ok" : "FAILED"}: ${what}${ok || !detail ? "" : ` (${detail})`}`);
  if (ok) passes++;
  else failures++;
}

// The model of apiVersion and kind: kubernetes-models/GROUP/VERSION/KIND, or kubernetes-models/VERSION/KIND
// for the core group.
async function modelOf(apiVersion, kind) {
  try {
    const module = await import(`kubernetes-models/${apiVersion}/${kind}`);
    return module[kind];
  } catch {
    return undefined;
  }
}

// The agent's version, which the manifests' image tag names, as the project declares it.
const projectVersion = readFileSync(new URL("../../CMakeLists.txt", import.meta.url), "utf8")
    .match(/project\(velto_agent VERSION ([0-9.]+)/)?.[1];
// The pod labels of the Deployments, which a PodDisruptionBudget must select.
const deploymentLabels = [];
const budgetSelectors = [];

// The pod template's first container and the pod's own spec, for the checks of the agent's manifests.
function podOf(object) {
  const spec = object.spec?.template?.spec ?? {};
  return { spec, container: spec.containers?.[0] ?? {} };
}

// What the agent's manifests must keep, by kind, beyond what the schema asks.
const agentChecks = {
  Deployment: (object, where) => {
    const { spec, container } = podOf(object);
    deploymentLabels.push(object.spec?.template?.metadata?.labels ?? {});
    for (const probe of ["livenessProbe", "readinessProbe"]) {
      check(`${where}: ${probe} asks /health on the metrics listener`, container[probe]?.httpGet?.path === "/health" &&
            container[probe]?.httpGet?.port === "metrics");
    }
    const listens = container.args?.join(" ").includes("-metrics-address 0.0.0.0:9100");
    check(`${where}: the agent serves /health on the pod's address`, listens && container.ports?.some(
        (port) => port.name === "metrics" && port.containerPort === 9100));
    return spec;
  },
  Job: (object, where) => {
    const { spec, container } = podOf(object);
    check(`${where}: the Job's agent takes one job`, container.args?.includes("-once"));
    check(`${where}: the Job runs its pod once`, spec.restartPolicy === "Never");
    check(`${where}: no job in time fails the Job at once`, object.spec?.podFailurePolicy?.rules?.some(
        (rule) => rule.action === "FailJob" && rule.onExitCodes?.values?.includes(3)));
    return spec;
  },
  PodDisruptionBudget: (object) => {
    budgetSelectors.push(object.spec?.selector?.matchLabels ?? {});
    return undefined;
  },
};

for (const file of process.argv.slice(2)) {
  const documents = parseAllDocuments(readFileSync(file, "utf8"));
  for (const document of documents) {
    const where = basename(file);
    if (document.errors.length > 0) {
      check(`${where} is YAML`, false, document.errors[0].message);
      continue;
    }
    const object = document.toJS();
    const Model = await modelOf(object?.apiVersion, object?.kind);
    if (!Model) {
      check(`${where}: ${object?.apiVersion} ${object?.kind} is a known kind`, false);
      continue;
    }
    try {
      new Model(object).validate();
      check(`${where}: the schema of ${object.apiVersion} ${object.kind} takes it`, true);
    } catch (error) {
      check(`${where}: the schema of ${object.apiVersion} ${object.kind} takes it`, false, error.message);
    }
    const agentCheck = agentChecks[object.kind];
    if (!agentCheck) continue;
    const spec = agentCheck(object, where);
    if (!spec) continue;
    const container = spec.containers?.[0] ?? {};
    check(`${where}: a stop leaves a job 45 minutes`, spec.terminationGracePeriodSeconds >= 2700);
    check(`${where}: the preStop hook sends the agent SIGQUIT`,
          container.lifecycle?.preStop?.exec?.command?.join(" ") === "sh -c kill -QUIT 1");
    const volumeOf = (mountPath) => {
      const mount = container.volumeMounts?.find((m) => mountPath === m.mountPath ||
                                                        mountPath.startsWith(`${m.mountPath}/`));
      return mount && spec.volumes?.find((volume) => volume.name === mount.name);
    };
    const tokenFile = container.env?.find((variable) => variable.name === "VELTO_API_TOKEN_FILE")?.value ?? "";
    check(`${where}: the token is a file of a Secret's volume`, tokenFile.startsWith("/") &&
          Boolean(volumeOf(tokenFile)?.secret?.secretName));
    check(`${where}: no token in the environment`, !container.env?.some((v) => v.name === "VELTO_API_TOKEN"));
    check(`${where}: the agent's directory is a volume`, Boolean(volumeOf("/var/lib/velto-agent")) &&
          container.volumeMounts.some((m) => m.mountPath === "/var/lib/velto-agent" && !m.readOnly));
    check(`${where}: the root file system is read-only, /tmp a volume`,
          container.securityContext?.readOnlyRootFilesystem === true && Boolean(volumeOf("/tmp")));
    const tag = container.image?.split(":").pop();
    check(`${where}: the image's tag is the agent's version, as scripts/image tags it`, tag === projectVersion,
          `${tag} against ${projectVersion}`);
    check(`${where}: the pod runs as a user that is not root`, spec.securityContext?.runAsNonRoot === true);
    check(`${where}: resources are requested`, Boolean(container.resources?.requests?.cpu &&
          container.resources?.requests?.memory));
  }
}
// Selectors that a Deployment's pods match: every label the selector names, with its value.
const selects = (selector, labels) => Object.keys(selector).length > 0 &&
    Object.entries(selector).every(([key, value]) => labels[key] === value);
check("a PodDisruptionBudget covers each Deployment's agents", deploymentLabels.length > 0 &&
      deploymentLabels.every((labels) => budgetSelectors.some((selector) => selects(selector, labels))));
console.log(`kubernetes: ${passes} passed, ${failures} failed`);
process.exit(failures > 0 ? 1 : 0);
