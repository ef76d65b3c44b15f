// A small extension built on the same generated runtime as Kestrune, for the tests that
// load it first: it knows the settings record only by name, and it can count the
// extensions linked into the shared type table.
%module swig_neighbour

%{
struct SuCacheSettings;

// Whether the object arrived as a settings record (one made by Kestrune).
bool holds_settings(SuCacheSettings* settings) { return settings != nullptr; }

// The number of extensions whose types are linked into the table this one uses.
int linked_extensions() {
    swig_module_info* start = SWIG_GetModule(0);
    if (!start) return 0;
    int n = 0;
    swig_module_info* m = start;
    do {
        ++n;
        m = m->next;
    } while (m && m != start);
    return n;
}
%}

struct SuCacheSettings;
bool holds_settings(SuCacheSettings* settings);
int linked_extensions();
