// Language layer: English and Arabic texts, direction. It runs in the document's head.
