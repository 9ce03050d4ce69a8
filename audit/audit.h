// SPDX-License-Identifier: ISC
// What the loader's auditor and the runtime library share. The auditor is
// named in the launcher's dynamic section, so the loader maps it before
// anything else, in a namespace of its own: it shares no code and no state
// with the process but the memory the runtime shows it here.
//
// The runtime asks the loader for an object named KRV_LOADER_AUDIT_HELLO and
// the channel's address in lowercase hex. No such object exists; the auditor,
// which sees every name the loader is asked for before it searches, takes the
// channel from that name, marks it active and has the loader find nothing.
// From then on it puts every path the loader is about to try to the
// channel's decide, and the loader opens what decide returns, or skips the
// path on a null.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

#define KRV_LOADER_AUDIT_VERSION 1u

struct LoaderAuditChannel {
  unsigned version;  // KRV_LOADER_AUDIT_VERSION, set by the runtime
  unsigned active;   // set by the auditor when it takes the channel
  // The path the loader opens in place of candidate, the same one, or null
  // to pass over it (the loader then goes on with an errno of its own, which
  // may end its search of a run path early); called under the loader's
  // lock, in the runtime's namespace. What it returns must stay valid for
  // good.
  const char *(*decide)(const char *candidate);
};

#define KRV_LOADER_AUDIT_HELLO "krv-loader-audit:"

#ifdef __cplusplus
}
#endif
