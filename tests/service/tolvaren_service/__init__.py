"""The stand-in service: a test double of the remote service, written from the service's side."""
