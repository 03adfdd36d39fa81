// The client library's own object: everything else comes from the libraries it is made of. Its
// version, for programs that want to know which one they loaded.
extern "C" const char* lumoclient_version() { return "1.0.0"; }
