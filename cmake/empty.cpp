// The shared library is made of the folder libraries; this unit only gives the target a source.
