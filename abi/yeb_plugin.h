/*
 * The plug-in C ABI: shared objects that answer named operations with JSON.
 *
 * A host calls, for one request: yeb_plugin_init(config) -> handle,
 * yeb_plugin_invoke(handle, op, request) -> answer, yeb_plugin_free_string
 * (answer) for every non-NULL answer, then yeb_plugin_destroy(handle) when
 * exported. Texts are NUL-terminated UTF-8. A handle is used for one call
 * only and never shared between threads; different handles may be used on
 * different threads at once. Errors travel inside the JSON answer as an
 * "error" member. The predicates are optional; nonzero means true.
 *
 * Two conventions of the plug-in side (the paste server relies on neither):
 * family A returns static identity texts that a host never frees; family B
 * (the deployment plug-ins) returns each identity text as a new heap copy
 * that the host gives back with yeb_plugin_free_string (casting away const),
 * and adds yeb_plugin_needs, yeb_plugin_promises and yeb_plugin_probe, whose
 * answers are given back the same way.
 */
#ifndef QUILLORY_ABI_YEB_PLUGIN_H
#define QUILLORY_ABI_YEB_PLUGIN_H

#ifdef __cplusplus
extern "C" {
#endif

/* Required. Takes the host's JSON configuration ("{}" from the paste
 * server); returns an opaque handle owned by the library, NULL to refuse. */
void* yeb_plugin_init(const char* config_json);

/* Required. Answers one operation; the answer belongs to the library until
 * it is handed back through yeb_plugin_free_string. NULL means no answer. */
char* yeb_plugin_invoke(void* handle, const char* op, const char* request_json);

/* Required. Takes back an answer of yeb_plugin_invoke, exactly once. */
void yeb_plugin_free_string(char* answer);

/* Optional. Releases a handle of yeb_plugin_init. */
void yeb_plugin_destroy(void* handle);

/* Optional identity: static texts owned by the library, valid while it
 * stays loaded. A host never frees them. */
const char* yeb_plugin_name(void);
const char* yeb_plugin_version(void);
const char* yeb_plugin_description(void);

/* Optional, family B: what the plug-in needs on this host (against a
 * configuration text), what it promises (the argument is unused), and the
 * probe of another plug-in (the first argument is unused, the second the
 * JSON arguments). Each answer goes back through yeb_plugin_free_string. */
char* yeb_plugin_needs(const char* config_json);
char* yeb_plugin_promises(const char* unused);
char* yeb_plugin_probe(const char* unused, const char* args_json);

/* Optional predicates. */
int yeb_plugin_has_search(void);
int yeb_plugin_has_find(void);
int yeb_plugin_has_index(void);

/* Function pointer types, for hosts that look the symbols up. */
typedef void* (*yeb_plugin_init_fn)(const char*);
typedef char* (*yeb_plugin_invoke_fn)(void*, const char*, const char*);
typedef void (*yeb_plugin_free_string_fn)(char*);
typedef void (*yeb_plugin_destroy_fn)(void*);
typedef int (*yeb_plugin_predicate_fn)(void);
typedef const char* (*yeb_plugin_identity_fn)(void);
typedef char* (*yeb_plugin_needs_fn)(const char*);
typedef char* (*yeb_plugin_promises_fn)(const char*);
typedef char* (*yeb_plugin_probe_fn)(const char*, const char*);

#ifdef __cplusplus
}
#endif

#endif
