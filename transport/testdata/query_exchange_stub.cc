// A stand-in for the query-exchange library: the system only loads it and keeps its handle.
extern "C" int query_exchange_stub_loaded() { return 1; }
