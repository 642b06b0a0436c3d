// The shared library is made of the component libraries; this unit only gives
// it a source of its own. Loading the library runs nothing of the system's.
