// Drawing rules shared by the raster and PDF renderers.
