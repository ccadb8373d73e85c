"""Device simulator building blocks: a shared state object, the XML-over-HTTP
service and the control channel. Later protocols add one module each and register
a listener in devsim.py."""
