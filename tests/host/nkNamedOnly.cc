// Deliberately empty: a library that only carries the name of a host library, so
// that a host loading the module has that name loaded and offers the services itself.
